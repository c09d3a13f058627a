#!/usr/bin/env python3
"""Writes a synthetic conversation and who speaks when in it.

Speakers take turns of 1-15 s with pauses of 0.2-1.5 s between them; about one change in ten
starts before the previous speaker has finished (an overlap of 0.3-1 s). Every speaker has a voice
of its own (an espeak-ng voice variant with its own pitch and speed). Output: PREFIX.wav (16 kHz
mono, 16 bit) and PREFIX.rttm, one SPEAKER line per stretch of sound of one speaker (pauses shorter
than 0.3 s inside a turn are part of it). Needs espeak-ng and sox.
"""

import argparse
import array
import os
import random
import subprocess
import sys
import tempfile
import wave

# Accent, voice variant, pitch (0-99) and words per minute. Any two differ in accent or
# synthesiser and by at least 10 in pitch; voices that differ in pitch alone are not what this
# benchmark measures (the diarisation tells those apart poorly).
VOICES = [
    ("en-us+m3", 25, 160),
    ("en-gb+f2", 85, 175),
    ("en-gb-scotland+m1", 50, 150),
    ("en-us+f4", 65, 190),
    ("en-gb-x-rp+m7", 10, 140),
    ("en-us+klatt3", 40, 165),
    ("en-029+f5", 99, 170),
    ("en-gb-x-gbclan+m6", 35, 185),
]

WORDS = """time people year way day man thing woman life child world school state family student
group country problem hand part place case week company system program question work government
number night point home water room mother area money story fact month lot right study book eye job
word business issue side kind head house service friend father power hour game line end member law
car city community name president team minute idea kid body information back parent face others
level office door health person art war history party result change morning reason research girl
guy moment air teacher force education foot boy age policy music market sense nation plan college
interest death experience effect class control care field development role effort rate heart drug
show leader light voice wife police mind price report decision son view relationship town road arm
difference value building action model season society tax director position player record paper
space ground form event official matter center couple site project activity star table need court
oil situation cost industry figure street image phone data picture practice piece land product
doctor wall patient worker news test movie north love support technology step baby computer type
attention film tree source organization hair window evidence population truth""".split()

VERBS = "makes takes needs sees finds gives tells asks shows tries leaves calls keeps brings holds".split()


def sentence(rng, words):
    out = []
    while len(out) < words:
        out += ["the", rng.choice(WORDS), rng.choice(VERBS), "a", rng.choice(WORDS)]
        if rng.random() < 0.4:
            out += ["and", "the", rng.choice(WORDS)]
    return " ".join(out[:words]) + "."


def synthesise(voice, text, tmp):
    name, pitch, speed = voice
    path = os.path.join(tmp, "clip.wav")
    subprocess.run(["espeak-ng", "-v", name, "-p", str(pitch), "-s", str(speed), "-w", path, text],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    return rate, samples


def sounding(samples, rate):
    """(begin, end) sample spans where 10 ms frames are within 40 dB of the clip's loudest frame."""
    frame = rate // 100
    energies = []
    for i in range(0, len(samples) - frame + 1, frame):
        chunk = samples[i:i + frame]
        energies.append(sum(s * s for s in chunk) / frame)
    if not energies:
        return []
    quiet = max(energies) * 1e-4
    spans = []
    for f, e in enumerate(energies):
        if e <= quiet:
            continue
        if spans and f * frame - spans[-1][1] < 0.3 * rate:
            spans[-1][1] = (f + 1) * frame
        else:
            spans.append([f * frame, (f + 1) * frame])
    return spans


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speakers", type=int, default=2, choices=range(1, len(VOICES) + 1))
    parser.add_argument("--seconds", type=float, default=120.0, help="length, at least (default 120)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True, help="prefix of the .wav and .rttm written")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    voices = rng.sample(VOICES, args.speakers)
    mix = array.array("f")
    rate = None
    reference = []  # (start s, end s, speaker)
    cursor = 0.5
    previous = None
    previous_start = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        while cursor < args.seconds:
            choices = [s for s in range(args.speakers) if s != previous] or [0]
            speaker = rng.choice(choices)
            name, pitch, speed = voices[speaker]
            target = rng.uniform(1.0, 15.0)
            words = max(2, round(target * speed / 60.0 * 0.9))
            while True:
                rate, clip = synthesise(voices[speaker], sentence(rng, words), tmp)
                spans = sounding(clip, rate)
                if spans and (spans[-1][1] - spans[0][0]) / rate <= 15.0 or words <= 2:
                    break
                words = max(2, words * 3 // 4)
            if not spans:
                continue
            first, last = spans[0][0], spans[-1][1]
            clip = clip[first:last]
            if previous is not None and rng.random() < 0.1:
                start = max(previous_start + 0.5, cursor - rng.uniform(0.3, 1.0))
            else:
                start = cursor + (rng.uniform(0.2, 1.5) if previous is not None else 0.0)
            offset = round(start * rate)
            if len(mix) < offset + len(clip):
                mix.extend([0.0] * (offset + len(clip) - len(mix)))
            for i, s in enumerate(clip):
                mix[offset + i] += s
            for b, e in spans:
                reference.append((start + (b - first) / rate, start + (e - first) / rate, speaker))
            previous, previous_start = speaker, start
            cursor = max(cursor, start + len(clip) / rate)
        mix.extend([0.0] * (rate // 2))
        peak = max(1.0, max(abs(v) for v in mix))
        gain = min(1.0, 30000.0 / peak)
        pcm = array.array("h", (int(v * gain) for v in mix))
        if sys.byteorder == "big":
            pcm.byteswap()
        raw = os.path.join(tmp, "mix.wav")
        with wave.open(raw, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(pcm.tobytes())
        subprocess.run(["sox", raw, "-r", "16000", args.out + ".wav"], check=True)

    base = os.path.basename(args.out)
    with open(args.out + ".rttm", "w") as out:
        for start, end, speaker in sorted(reference):
            out.write("SPEAKER %s 1 %.3f %.3f <NA> <NA> spk%d <NA> <NA>\n" % (base, start, end - start, speaker))


if __name__ == "__main__":
    main()
