"""
Local mean and variance under a ball
====================================

The moving average and variance of a noisy volume under a ball of radius 3:
the mean smooths the noise away, the variance is high where the window
straddles an edge.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora_ndimage as vn

rng = np.random.default_rng(0)
z, y, x = np.mgrid[:48, :96, :96]
volume = ((y - 48) ** 2 + (x - 48) ** 2 < 30**2).astype(np.float32)
volume += rng.normal(0.0, 0.3, volume.shape).astype(np.float32)

mean = vn.average(volume, vn.ball(3))
spread = vn.variance(volume, vn.ball(3))

fig, axes = plt.subplots(1, 3, figsize=(9, 3))
for ax, image, title in zip(axes, (volume, mean, spread), ("input", "mean", "variance")):
    ax.imshow(image[24], cmap="gray")
    ax.set_title(title)
    ax.axis("off")
fig.tight_layout()
plt.show()
