"""The command line's files: the format of each path, the readers and
writers of every format family (Zarr, TIFF, NIfTI, .npy), the voxel size a
file records, and the marks that let --overwrite tell an output of this
program from anything else."""
