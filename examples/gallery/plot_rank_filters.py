"""
Median and percentile filters
=============================

Salt-and-pepper noise removed by the median over a 3×3×3 cube, and the 90th
percentile over a ball, scipy.ndimage's names and results on every core.
"""

import matplotlib.pyplot as plt
import numpy as np

import velmora_ndimage as vn

rng = np.random.default_rng(1)
z, y, x = np.mgrid[:32, :80, :80]
volume = (np.hypot(y - 40, x - 40) < 25).astype(np.float32)
salt = rng.random(volume.shape) < 0.1
volume[salt] = rng.integers(0, 2, salt.sum()).astype(np.float32)

median = vn.median_filter(volume, size=3)
p90 = vn.percentile_filter(volume, 90, footprint=vn.ball(2) != 0)

fig, axes = plt.subplots(1, 3, figsize=(9, 3))
for ax, image, title in zip(axes, (volume, median, p90), ("noisy", "median", "90th percentile")):
    ax.imshow(image[16], cmap="gray")
    ax.set_title(title)
    ax.axis("off")
fig.tight_layout()
plt.show()
