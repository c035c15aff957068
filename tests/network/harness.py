"""What the cross-process network tests share: the machine's name in full source names,
a reader of a process's output lines, and the checks of recorded counting signals."""

import socket
import struct
import threading
import time

HOST = socket.gethostname().split(".")[0].upper()


def full_name(stream):
    return f"{HOST} ({stream})"


class Lines:
    """Reads a process's output lines as they come, each with the time it arrived."""

    def __init__(self, process):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for line in process.stdout:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def seen(self, text):
        """Whether a line holding text has arrived."""
        with self.lock:
            return any(text in line for _, line in self.lines)

    def first(self, text, timeout):
        """The arrival time of the first line holding text, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for arrived, line in self.lines:
                    if text in line:
                        return arrived
            time.sleep(0.01)
        return None


def read_float_wav(path):
    """(channels, rate, per-channel lists of samples) of a 32-bit float WAV file."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt "
    audio_format, channels, rate = struct.unpack_from("<HHI", data, 20)
    assert audio_format == 3
    assert data[36:40] == b"data"
    (size,) = struct.unpack_from("<I", data, 40)
    samples = struct.unpack_from(f"<{size // 4}f", data, 44)
    return channels, rate, [list(samples[c::channels]) for c in range(channels)]


def counting_errors(samples, source_channel, start):
    """Where samples[start:] breaks the counting sequence of source_channel: the indices of
    lost, repeated, reordered or altered samples, at most ten."""
    base = source_channel * 1048576
    expected = samples[start] - base
    errors = []
    for index in range(start, len(samples)):
        if samples[index] != base + expected:
            errors.append(index)
            if len(errors) == 10:
                break
            expected = samples[index] - base
        expected = (expected + 1) % 1048576
    return errors


def order_breaks(samples, source_channel, start):
    """Checks that samples[start:] hold only source_channel's counting values, in order
    (silence allowed). Returns (foreign or backward samples, forward jumps)."""
    base = source_channel * 1048576
    wrong, jumps, previous = 0, 0, None
    for value in samples[start:]:
        if value == 0.0:
            continue
        if not base <= value < base + 1048576:
            wrong += 1
            continue
        if previous is not None:
            step = (value - previous) % 1048576
            if step == 0 or step > 524288:
                wrong += 1  # repeated or backwards
            elif step != 1:
                jumps += 1
        previous = value
    return wrong, jumps


def steady_breaks(samples, source_channel, start):
    """Like order_breaks, for audio that may have passed the drift resampler: a sample may
    lie between two of the count's (off the line by up to a few tenths of a sample, at
    values in the millions), and a step counts as a jump when it is off one sample by 0.8 or
    more (a sample skipped or repeated is off by 1). Where the count wraps (every 2^20
    samples) the resampler rings for as long as its filter reaches: those samples are left
    out. Returns (foreign or backward samples, jumps)."""
    base = source_channel * 1048576
    wrong, jumps, previous, skip = 0, 0, None, 0
    for value in samples[start:]:
        if skip > 0:
            skip -= 1
            continue
        if value == 0.0:
            previous = None
            continue
        if previous is not None and previous >= base + 1048576 - 40:
            # The filter reaches 16 samples either side: 80 samples leave the wrap behind.
            skip, previous = 80, None
            continue
        if not base - 1 <= value < base + 1048576:
            wrong += 1
            continue
        if previous is not None:
            step = (value - previous) % 1048576
            if step > 524288:
                wrong += 1
            elif abs(step - 1.0) >= 0.8 and abs(step - 1.0 - 1048576) >= 0.8:
                jumps += 1
        previous = value
    return wrong, jumps


def silent_gaps(samples, start):
    """How often samples[start:] fall silent between audio."""
    gaps, silent = 0, False
    for value in samples[start:]:
        if value == 0.0:
            silent = True
        elif silent:
            gaps += 1
            silent = False
    return gaps
