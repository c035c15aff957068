"""What the cross-process network tests share: the machine's name in full source names,
a reader of a process's output lines, and the checks of recorded counting signals."""

import socket
import struct
import threading
import time

HOST = socket.gethostname().split(".")[0].upper()


# A recording checked sample for sample and for no dropout over many seconds holds a fixed
# receive reserve of a second, in the recorder and in the engine that feeds it: the automatic
# reserve may resample while it settles, and under load these machines now and then stall a
# process for more than 200 ms.
EXACT_MS = "1000"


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
    more (a sample skipped or repeated is off by 1). The resampler's filter reaches 16
    samples either side, so wherever the count is discontinuous it rings for about that
    long. Where the count wraps (every 2^20 samples) those samples are left out. Next to
    silence (audio falling silent or coming back, a gap silent_gaps counts) a sample off the
    count belongs to that gap. Around samples skipped, the steps that ring make one jump,
    and a sample off the count there belongs to it if it lies within the jump's size of the
    count on either side. A foreign or backward sample anywhere else counts. Returns
    (foreign or backward samples, jumps)."""
    base = source_channel * 1048576
    reach = 40  # the filter spans 33 samples: ringing reaches that far from a zero
    wrong_at, steps, edges = [], [], []
    previous, last_good, skip, silent = None, None, 0, False
    for index in range(start, len(samples)):
        value = samples[index]
        if skip > 0:
            skip -= 1
            continue
        if value == 0.0:
            if not silent:
                edges.append(index)
            silent, previous, last_good = True, None, None
            continue
        if silent:
            edges.append(index)
            silent = False
        if previous is not None and previous >= base + 1048576 - 40:
            # 80 samples leave the wrap's ringing behind.
            skip, previous, last_good = 80, None, None
            continue
        if not base - 1 <= value < base + 1048576:
            wrong_at.append((index, value))
            continue
        if previous is not None:
            step = (value - previous) % 1048576
            if step > 524288:
                wrong_at.append((index, value))
                previous = value
                continue
            if abs(step - 1.0) >= 0.8 and abs(step - 1.0 - 1048576) >= 0.8:
                steps.append((index, last_good, value))
        previous = last_good = value

    def near_silence(index):
        return any(abs(index - edge) <= reach for edge in edges)

    # Steps that ring within reach of each other are one jump: [first, last, low, high].
    jumps = []
    for index, before, after in steps:
        if near_silence(index):
            continue
        if jumps and index - jumps[-1][1] <= 2 * reach:
            jump = jumps[-1]
            jump[1] = index
            jump[2], jump[3] = min(jump[2], before, after), max(jump[3], before, after)
        else:
            jumps.append([index, index, min(before, after), max(before, after)])

    def belongs_to_a_break(index, value):
        if near_silence(index):
            return True
        for first, last, low, high in jumps:
            size = high - low
            if first - reach <= index <= last + reach and low - size <= value <= high + size:
                return True
        return False

    wrong = sum(1 for index, value in wrong_at if not belongs_to_a_break(index, value))
    return wrong, len(jumps)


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
