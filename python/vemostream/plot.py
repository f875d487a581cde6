"""A picture of a capture: the time series of I and Q and the power spectrum.

    python3 -m vemostream.plot FILE --mode N -o out.png [--samples N] [--offset BYTES]
                                    [--sample-rate HZ] [--title TEXT]

Needs numpy and matplotlib (Debian's python3-numpy and python3-matplotlib).
Reads only the stretch it draws, so a capture of any size is quick to look at.
"""
import argparse
import os
import sys

from . import layouts

SHOWN = 200  # samples of the time series: enough to see a tone's cycles
MINIMUM = 16  # samples: fewer make no spectrum worth the name


def draw(path, mode, output, samples=1 << 16, offset=0, sample_rate=None, title=None):
    """Draws `samples` complex samples of the capture from byte `offset` on
    into `output` (any file type matplotlib writes, by its suffix); returns
    the strongest line's frequency and its unit."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy

    if mode == 0:
        raise layouts.LayoutError("mode 0 holds the board's words as captured, not I/Q samples: draw a capture "
                                  "re-packed by mode 1, 2 or 3")
    group = layouts.GROUP_BYTES[mode]
    pairs = layouts.VALUES_PER_GROUP[mode] // 2
    groups = max(1, -(-samples // pairs))
    values = layouts.read_file(path, mode, use_numpy=True, offset=offset, length=groups * group)
    z = layouts.complex_samples(values)[:samples]
    if len(z) < MINIMUM:
        raise layouts.LayoutError(f"{path}: fewer than {MINIMUM} samples to draw from byte {offset} on")
    n = len(z)

    scale, unit = (sample_rate, "Hz") if sample_rate else (1.0, "cycles per sample")
    if sample_rate and sample_rate >= 1e6:
        scale, unit = sample_rate / 1e6, "MHz"
    elif sample_rate and sample_rate >= 1e3:
        scale, unit = sample_rate / 1e3, "kHz"

    # Averaged periodograms of Hann-windowed segments (Welch), so a long
    # stretch gives a steadier spectrum than one transform would.
    segment = min(n, 4096)
    window = numpy.hanning(segment)
    count = max(1, n // segment)
    power = numpy.zeros(segment)
    for k in range(count):
        power += numpy.abs(numpy.fft.fft(z[k * segment:(k + 1) * segment] * window)) ** 2
    power /= count * numpy.sum(window ** 2)
    freq = numpy.fft.fftshift(numpy.fft.fftfreq(segment)) * scale
    level = 10 * numpy.log10(numpy.fft.fftshift(power) + 1e-12)

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 7), constrained_layout=True)
    shown = min(n, SHOWN)
    t = numpy.arange(shown)
    xlabel = "sample"
    if sample_rate:
        t = t / sample_rate * 1e6
        xlabel = "time (µs)"
    top.plot(t, z.real[:shown], label="I", linewidth=1.2)
    top.plot(t, z.imag[:shown], label="Q", linewidth=1.2)
    top.set_xlabel(xlabel)
    top.set_ylabel("sample value")
    top.set_title(f"I and Q, the first {shown} samples")
    top.grid(alpha=0.3)
    top.legend(loc="upper right")
    bottom.plot(freq, level, linewidth=1.0)
    peak = numpy.argmax(level)
    bottom.annotate(f"{freq[peak]:.4g} {unit}", (freq[peak], level[peak]), textcoords="offset points",
                    xytext=(8, -4), fontsize=9)
    bottom.set_xlabel(f"frequency ({unit})")
    bottom.set_ylabel("power (dB)")
    bottom.set_title(f"power spectrum, {count} x {segment} samples, Hann window")
    bottom.grid(alpha=0.3)
    fig.suptitle(title or f"{os.path.basename(os.fspath(path))}, mode {mode}")
    fig.savefig(output, dpi=100)
    plt.close(fig)
    return freq[peak], unit


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vemostream.plot",
                                     description="Draws the I/Q time series and power spectrum of a capture.")
    parser.add_argument("file")
    parser.add_argument("--mode", type=int, required=True, choices=[1, 2, 3], help="the capture's re-packing")
    parser.add_argument("-o", "--output", required=True, help="the picture to write (PNG, SVG, PDF by suffix)")
    parser.add_argument("--samples", type=int, default=1 << 16, help="complex samples to use (default 65536)")
    parser.add_argument("--offset", type=int, default=0, help="byte of the file to start at (a group boundary)")
    parser.add_argument("--sample-rate", type=float, help="samples per second, for axes in time and Hz")
    parser.add_argument("--title")
    opts = parser.parse_args(argv)
    if opts.samples < MINIMUM:
        parser.error(f"--samples must be {MINIMUM} or more")
    if opts.sample_rate is not None and not opts.sample_rate > 0:
        parser.error("--sample-rate must be above 0")
    try:
        peak, unit = draw(opts.file, opts.mode, opts.output, opts.samples, opts.offset, opts.sample_rate, opts.title)
    except (OSError, ValueError) as e:
        print(f"vemostream.plot: {e}", file=sys.stderr)
        return 1
    print(f"{opts.output}: strongest line at {peak:.6g} {unit}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
