#!/usr/bin/env python3
"""quorvel-transcribe against a reference Whisper command-line program, model by model, as a table.

Usage (from the project root, after building quorvel-transcribe):
  bench/whisper/compare-speed.py --reference PATH [--beam N] [--rounds 3] [--threads 2]
                                 [--audio CLIP.wav] MODEL [MODEL ...]

Both programs decode the clip with language en, timestamps and no temperature fallback; greedy, or
with --beam N beam search of N beams on both sides (ours --beam-size N, the reference -bs N). Each
round runs ours, then the reference, so a drifting machine affects both alike; every figure is the
median over the rounds, and each ratio the median of the rounds' ratios (ours / reference).

Figures per model: decoder time per token and "wall, same work". A token is one token decoded for
one hypothesis: with beams, each beam's token counts. The reference reports its decoding in parts
(single-token decodes, batched decodes of a few tokens, which is how it steps its beams, prompt
decodes, sampling); ours counts all of them as decoding, so all are added and its token count is
its single-token decodes plus its batched tokens. With random weights the two programs can decode
different token paths, so "wall, same work" charges our per-window and per-token costs for the
reference's counts on top of our fixed time (loading, log-mel).

The reference's worker threads wait passively (OMP_WAIT_POLICY=passive) unless --reference-spin is
given: on a machine shared with other work, threads that spin at every barrier lose most of their
time to the waits, which would flatter our figures. The load average before and after is printed.
Uses only the Python standard library.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def run(cmd, env=None):
    """Runs cmd, returns (wall seconds, peak RSS MiB of that process, stdout, stderr)."""
    with tempfile.TemporaryFile("w+") as fo, tempfile.TemporaryFile("w+") as fe:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=fo, stderr=fe, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        code = os.waitstatus_to_exitcode(status)
        fo.seek(0)
        fe.seek(0)
        out, err = fo.read(), fe.read()
    if code != 0:
        sys.exit(f"failed ({code}): {' '.join(cmd)}\n{err[-2000:]}")
    return wall, usage.ru_maxrss / 1024.0, out, err


def ours_figures(out):
    t = json.loads(out)["timings"]
    return t["encoder_ms"], t["windows"], t["decoder_ms"], t["decoded_tokens"]


def reference_figures(err):
    def timing(name):
        m = re.search(name + r" time =\s*([\d.]+) ms /\s*(\d+) runs", err)
        return (float(m.group(1)), int(m.group(2))) if m else (0.0, 0)

    enc_ms, windows = timing("encode")
    decode_ms, decodes = timing("decode")
    batched_ms, batched = timing("batchd")
    prompt_ms = timing("prompt")[0]
    sample_ms = timing("sample")[0]
    return enc_ms, windows, decode_ms + batched_ms + prompt_ms + sample_ms, decodes + batched


def measure(model, a):
    beam = ["--beam-size", str(a.beam)] if a.beam > 1 else []
    ours = [os.path.join(a.bin, "quorvel-transcribe"), "--model", model, "--audio", a.audio,
            "--threads", str(a.threads), "--language", "en", "--no-fallback", "--timestamps",
            "--json"] + beam
    ref = [a.reference, "-m", model, "-f", a.audio, "-t", str(a.threads), "-bs", str(max(1, a.beam)),
           "-nf", "-l", "en"]
    ref_env = dict(os.environ)
    if not a.reference_spin:
        ref_env["OMP_WAIT_POLICY"] = "passive"
    rows = {"ours": [], "ref": []}
    for _ in range(a.rounds):
        for key, cmd, env, figures in (("ours", ours, None, lambda o, e: ours_figures(o)),
                                       ("ref", ref, ref_env, lambda o, e: reference_figures(e))):
            wall, peak, out, err = run(cmd, env)
            enc_ms, windows, dec_ms, tokens = figures(out, err)
            rows[key].append(dict(wall=wall, peak=peak, enc=enc_ms / max(1, windows),
                                  dec=dec_ms / max(1, tokens), windows=windows, tokens=tokens,
                                  fixed=wall - (enc_ms + dec_ms) / 1000.0))
    ratios = {"enc": [], "dec": [], "wall": [], "same": []}
    for o, r in zip(rows["ours"], rows["ref"]):
        ratios["enc"].append(o["enc"] / r["enc"])
        ratios["dec"].append(o["dec"] / r["dec"])
        ratios["wall"].append(o["wall"] / r["wall"])
        same = o["fixed"] + (o["enc"] * r["windows"] + o["dec"] * r["tokens"]) / 1000.0
        ratios["same"].append(same / r["wall"])
    med = lambda side, k: statistics.median(row[k] for row in rows[side])
    return {
        "model": os.path.basename(model),
        "ours_dec": med("ours", "dec"), "ref_dec": med("ref", "dec"),
        "ours_enc": med("ours", "enc"), "ref_enc": med("ref", "enc"),
        "ours_wall": med("ours", "wall"), "ref_wall": med("ref", "wall"),
        "work": f"{rows['ours'][0]['windows']}/{rows['ours'][0]['tokens']} vs "
                f"{rows['ref'][0]['windows']}/{rows['ref'][0]['tokens']}",
        **{k + "_ratio": statistics.median(v) for k, v in ratios.items()},
        "dec_spread": (min(ratios["dec"]), max(ratios["dec"])),
        "same_spread": (min(ratios["same"]), max(ratios["same"])),
    }


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("models", nargs="+")
    ap.add_argument("--reference", required=True, help="the reference command-line program")
    ap.add_argument("--audio", default=os.path.join("..", "shared", "golden", "audio", "a_sentence_8s.wav"))
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--beam", type=int, default=1, help="beams on both sides (1: greedy)")
    ap.add_argument("--reference-spin", action="store_true",
                    help="leave the reference's threads spinning while they wait (its default)")
    a = ap.parse_args()
    mode = f"beam {a.beam}" if a.beam > 1 else "greedy"
    print(f"{mode}, {a.threads} threads, median of {a.rounds} rounds, clip {os.path.basename(a.audio)}, "
          f"reference threads {'spinning' if a.reference_spin else 'passive'}; load average {loadavg()}",
          flush=True)
    print(f"{'model':34}{'dec/token ms':>20}{'ratio':>7}{'enc/window ms':>22}{'ratio':>7}"
          f"{'wall s':>16}{'same work':>10}  windows/tokens", flush=True)
    for model in a.models:
        r = measure(model, a)
        print(f"{r['model']:34}{r['ours_dec']:9.2f} /{r['ref_dec']:9.2f}{r['dec_ratio']:7.2f}"
              f"{r['ours_enc']:10.1f} /{r['ref_enc']:10.1f}{r['enc_ratio']:7.2f}"
              f"{r['ours_wall']:7.2f} /{r['ref_wall']:7.2f}{r['same_ratio']:10.2f}  {r['work']}"
              f"  (dec {r['dec_spread'][0]:.2f}-{r['dec_spread'][1]:.2f},"
              f" same {r['same_spread'][0]:.2f}-{r['same_spread'][1]:.2f}; load {loadavg()})", flush=True)


if __name__ == "__main__":
    main()
