"""
Vesselness across scales
========================

Three bright tubes of radii 1, 2 and 4 voxels: Frangi's measure across
sigmas 1, 2 and 4 responds on each, and the winning scale grows with the
tube's radius.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora_ndimage as vn

z, y, x = np.mgrid[:32, :96, :96].astype(np.float32)
volume = np.zeros(z.shape, np.float32)
for centre, radius in ((20, 1.0), (48, 2.0), (76, 4.0)):
    volume += np.exp(-((y - centre) ** 2 + (z - 16) ** 2) / (2 * radius**2))

sigmas = [1.0, 2.0, 4.0]
response, scale, direction = vn.vesselness(volume, sigmas, scale=True, direction=True)

fig, axes = plt.subplots(1, 3, figsize=(9, 3))
axes[0].imshow(volume[16], cmap="gray")
axes[0].set_title("tubes along x")
axes[1].imshow(response[16], cmap="magma")
axes[1].set_title("vesselness")
shown = np.where(response[16] > 0.05 * response.max(), np.take(sigmas, scale[16]), np.nan)
image = axes[2].imshow(shown, cmap="viridis")
axes[2].set_title("winning sigma")
fig.colorbar(image, ax=axes[2], shrink=0.7)
for ax in axes:
    ax.axis("off")
fig.tight_layout()
plt.show()
