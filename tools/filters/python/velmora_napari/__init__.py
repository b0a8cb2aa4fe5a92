"""velmora's napari plugin: widgets for the local statistics, vesselness,
the structure tensor and the Hessian's eigenvalues, and a sample volume.
The manifest is `napari.yaml`; the widgets are in `widgets`, what they take
from a layer and give their outputs in `layers`, the run off the viewer's
thread with its Cancel in `running`, the sample in `sample`."""
