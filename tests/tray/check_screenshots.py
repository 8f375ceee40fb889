#!/usr/bin/python3
"""Runs tools/screenshots.sh and checks that every picture is a real PNG of
the promised size that shows more than a blank area."""
import subprocess
import sys

from PIL import Image

script, out, bin_dir = sys.argv[1:4]
result = subprocess.run([script, out, bin_dir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                        timeout=240)
print(result.stdout)
if result.returncode != 0:
    sys.exit(f"screenshots.sh failed with status {result.returncode}")

sizes = {"menu": (900, 480), "displays": (900, 480), "about": (800, 500), "update": (800, 500)}
failures = []
for language in ("en", "ko"):
    pictures = {}
    for name, size in sizes.items():
        path = f"{out}/{language}-{name}.png"
        try:
            with Image.open(path) as image:
                image.load()
                if image.format != "PNG":
                    failures.append(f"{path}: {image.format}, not PNG")
                if image.size != size:
                    failures.append(f"{path}: {image.size}, expected {size}")
                colours = image.convert("RGB").getcolors(maxcolors=1 << 20) or []
                # A menu or a window with text has anti-aliased glyphs: many colours.
                if len(colours) < 16:
                    failures.append(f"{path}: only {len(colours)} colours, nothing drawn")
                pictures[name] = image.convert("RGB").tobytes()
        except OSError as error:
            failures.append(f"{path}: {error}")
    if pictures.get("menu") is not None and pictures.get("menu") == pictures.get("displays"):
        failures.append(f"{language}: the display submenu picture equals the menu picture")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
