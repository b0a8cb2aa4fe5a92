"""
Fibre orientation from the structure tensor
===========================================

Fibres whose direction turns from left to right (stripes in the y–x plane,
cut into rods along z): the eigenvector of the structure tensor's smallest
eigenvalue follows them, shown here as its angle in the y–x plane.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora_ndimage as vn

z, y, x = np.mgrid[:16, :96, :96].astype(np.float32)
angle = np.pi / 2 * x / 96  # the stripes' direction turns by 90 degrees
stripes = np.sin(0.6 * (y * np.cos(angle) - x * np.sin(angle)))
volume = (stripes * np.sin(0.6 * z)).astype(np.float32)

_, fibre = vn.structure_tensor_eigen(volume, 1.0, 4.0, eigenvectors="smallest")
orientation = np.degrees(np.arctan2(fibre[1], fibre[2])) % 180

fig, axes = plt.subplots(1, 2, figsize=(7, 3))
axes[0].imshow(volume[3], cmap="gray")
axes[0].set_title("fibres")
image = axes[1].imshow(orientation[3], cmap="twilight", vmin=0, vmax=180)
axes[1].set_title("fibre angle (degrees)")
fig.colorbar(image, ax=axes[1], shrink=0.7)
for ax in axes:
    ax.axis("off")
fig.tight_layout()
plt.show()
