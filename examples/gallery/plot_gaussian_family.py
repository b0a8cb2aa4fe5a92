"""
The Gaussian family on anisotropic voxels
=========================================

A ball imaged on voxels four times longer along z: with ``spacing`` the
Gaussian filter, its gradient magnitude and the Laplacian of Gaussian take
sigma in physical units, so the ball stays round in physical space.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora_ndimage as vn

spacing = (4.0, 1.0, 1.0)
z, y, x = np.mgrid[:24, :96, :96].astype(np.float32)
volume = (((z - 12) * 4) ** 2 + (y - 48) ** 2 + (x - 48) ** 2 < 30**2).astype(np.float32)

smooth = vn.gaussian_filter(volume, 2.0, spacing=spacing)
edges = vn.gaussian_gradient_magnitude(volume, 2.0, spacing=spacing)
blobs = vn.gaussian_laplace(volume, 2.0, spacing=spacing)

fig, axes = plt.subplots(2, 3, figsize=(9, 5))
for column, (image, title) in enumerate(
    ((smooth, "Gaussian"), (edges, "gradient magnitude"), (blobs, "Laplacian"))
):
    axes[0, column].imshow(image[12], cmap="gray")
    axes[0, column].set_title(title)
    axes[1, column].imshow(image[:, 48], cmap="gray", aspect=4.0)
for ax in axes.flat:
    ax.axis("off")
fig.tight_layout()
plt.show()
