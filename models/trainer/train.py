#!/usr/bin/python3
"""Trains the neural classifier on real files of this machine (see models/README.md).

    models/trainer/train.py [--list models/corpus.tsv] [--out models/pca] [--seed N] ...

Without --list the corpus is gathered from the machine and its list written to --write-list; with
--list the same corpus is rebuilt. Writes <out>/4096_1.json, <out>/labels.json and the held-out
report <out>/report.md. Needs numpy (Debian: python3-numpy).
"""
import argparse
import base64
import json
import os
import sys
import time
from collections import Counter, defaultdict
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import layers as L  # noqa: E402

WINDOW, WINDOWS = 4096, 8
GROUP_NAMES = ["text", "other", "opaque"]


# Labels whose data past the header looks like random bytes (compressed or encrypted): the first
# window (the header) tells them apart, the other windows are trained as "enc" and count for the file's
# class in the file decision.
HEADER_LABELS = ["png"] + corpus.OPAQUE_LABELS


def group_of(label):
    if label in HEADER_LABELS:
        return 2
    if label in corpus.TEXT_LABELS:
        return 0
    return 1


def window_labels(label, size):
    """Training label of each window of a file of `size` bytes (repeated up to 32 KiB): a window of a
    HEADER_LABELS file that holds no start of the data is "enc"."""
    if label not in HEADER_LABELS:
        return [label] * WINDOWS
    starts = range(0, WINDOW * WINDOWS, size)
    return [label if any(i * WINDOW <= s <= (i + 1) * WINDOW - 64 for s in starts) else "enc" for i in range(WINDOWS)]


def windows_of(data):
    """The classifier's view: data repeated up to 32 KiB, cut into 8 windows."""
    buf = (data * (-(-WINDOW * WINDOWS // len(data))))[:WINDOW * WINDOWS]
    return np.frombuffer(buf, dtype=np.uint8).reshape(WINDOWS, WINDOW)


def load(entries, threads):
    def one(e):
        label, split, recipe, src = e
        try:
            data = corpus.make_bytes(recipe, src)
        except Exception as ex:  # a file that went away or a tool that failed: left out, reported
            return e, None, str(ex)
        return e, data, None

    kept, dropped = [], set()
    with ThreadPoolExecutor(threads) as ex:
        for e, data, err in ex.map(one, entries):
            short = corpus.TRAIN_MIN_SIZE if e[1] == "train" and e[0] in corpus.TEXT_LABELS else corpus.MIN_SIZE
            if data is None or len(data) < short:
                dropped.add(tuple(e))
                continue
            kept.append((tuple(e), windows_of(data), len(data)))
    return kept, dropped


class Net:
    """embedding -> conv1d (relu) -> [global max, global average] -> dense (relu) -> dense (softmax)."""

    def __init__(self, classes, rng, emb=8, kernel=8, stride=4, filters=48, hidden=48):
        self.k, self.s = kernel, stride
        self.p = {
            "emb": rng.normal(0, 1, (256, emb)),
            "w1": rng.normal(0, np.sqrt(2 / (kernel * emb)), (kernel * emb, filters)),
            "b1": np.zeros(filters),
            "w2": rng.normal(0, np.sqrt(2 / (2 * filters)), (2 * filters, hidden)),
            "b2": np.zeros(hidden),
            "w3": rng.normal(0, np.sqrt(1 / hidden), (hidden, classes)),
            "b3": np.zeros(classes),
        }
        self.p = {k: v.astype(np.float32) for k, v in self.p.items()}

    def positions(self):
        return (WINDOW - self.k) // self.s + 1

    def forward(self, x, keep=False):
        p, n, P = self.p, x.shape[0], self.positions()
        e = p["emb"][x]  # n x 4096 x E
        E = e.shape[2]
        st = e.strides
        cols = np.lib.stride_tricks.as_strided(e, (n, P, self.k, E), (st[0], st[1] * self.s, st[1], st[2]))
        cols = cols.reshape(n * P, self.k * E)
        z = (cols @ p["w1"] + p["b1"]).reshape(n, P, -1)
        a = np.maximum(z, 0)
        amax_i = a.argmax(axis=1)
        gmax = np.take_along_axis(a, amax_i[:, None, :], axis=1)[:, 0, :]
        gavg = a.mean(axis=1)
        h0 = np.concatenate([gmax, gavg], axis=1)
        h1 = np.maximum(h0 @ p["w2"] + p["b2"], 0)
        logits = h1 @ p["w3"] + p["b3"]
        probs = L.activate(logits, "softmax")
        if keep:
            self.cache = (x, cols, z, amax_i, h0, h1)
        return probs

    def backward(self, probs, y, w):
        p = self.p
        x, cols, z, amax_i, h0, h1 = self.cache
        n, P, F = z.shape
        d = probs.copy()
        d[np.arange(n), y] -= 1
        d *= (w / w.sum())[:, None]
        g = {"w3": h1.T @ d, "b3": d.sum(0)}
        dh1 = (d @ p["w3"].T) * (h1 > 0)
        g["w2"], g["b2"] = h0.T @ dh1, dh1.sum(0)
        dh0 = dh1 @ p["w2"].T
        da = np.broadcast_to((dh0[:, F:] / P)[:, None, :], (n, P, F)).copy()
        np.put_along_axis(da, amax_i[:, None, :],
                          np.take_along_axis(da, amax_i[:, None, :], axis=1) + dh0[:, None, :F], axis=1)
        dz = (da * (z > 0)).reshape(n * P, F)
        g["w1"], g["b1"] = cols.T @ dz, dz.sum(0)
        dcols = (dz @ p["w1"].T).reshape(n, P, self.k, -1)
        E = dcols.shape[3]
        demb = np.zeros((256, E), dtype=np.float64)
        for j in range(self.k):
            idx = x[:, j:j + self.s * (P - 1) + 1:self.s].reshape(-1)
            dj = dcols[:, :, j, :].reshape(-1, E)
            for c in range(E):
                demb[:, c] += np.bincount(idx, weights=dj[:, c], minlength=256)
        g["emb"] = demb
        return g

    @staticmethod
    def from_model(doc):
        """The network of a model file written by layers()."""
        lay = doc["layers"]
        net = Net.__new__(Net)
        net.k, net.s = lay[1]["kernel_size"], lay[1]["strides"]
        f = lambda v: np.frombuffer(base64.b64decode(v), dtype="<f4").copy()
        e = lay[0]["output_dim"]
        net.p = {"emb": f(lay[0]["weights"]).reshape(256, e), "w1": f(lay[1]["weights"]).reshape(net.k * e, -1),
                 "b1": f(lay[1]["bias"]), "w2": f(lay[3]["weights"]).reshape(-1, lay[3]["units"]),
                 "b2": f(lay[3]["bias"]), "w3": f(lay[4]["weights"]).reshape(-1, lay[4]["units"]),
                 "b3": f(lay[4]["bias"])}
        return net

    def layers(self):
        p = self.p
        E = p["emb"].shape[1]
        return [
            {"type": "embedding", "input_dim": 256, "output_dim": E, "weights": p["emb"]},
            {"type": "conv1d", "filters": p["w1"].shape[1], "kernel_size": self.k, "strides": self.s,
             "activation": "relu", "weights": p["w1"].reshape(self.k, E, -1), "bias": p["b1"]},
            {"type": "concatenate", "branches": [[{"type": "global_max_pooling1d"}],
                                                 [{"type": "global_average_pooling1d"}]]},
            {"type": "dense", "units": p["w2"].shape[1], "activation": "relu", "weights": p["w2"], "bias": p["b2"]},
            {"type": "dense", "units": p["w3"].shape[1], "activation": "softmax", "weights": p["w3"],
             "bias": p["b3"]},
        ]


class Adam:
    def __init__(self, params, lr):
        self.lr, self.t = lr, 0
        self.m = {k: np.zeros_like(v) for k, v in params.items()}
        self.v = {k: np.zeros_like(v) for k, v in params.items()}

    def step(self, params, grads, l2):
        self.t += 1
        for k, g in grads.items():
            g = g.astype(np.float32) + (l2 * params[k] if k.startswith("w") else 0)
            self.m[k] = 0.9 * self.m[k] + 0.1 * g
            self.v[k] = 0.999 * self.v[k] + 0.001 * g * g
            mh = self.m[k] / (1 - 0.9 ** self.t)
            vh = self.v[k] / (1 - 0.999 ** self.t)
            params[k] -= (self.lr * mh / (np.sqrt(vh) + 1e-7)).astype(np.float32)


def file_decision(probs, groups, first_window_groups, keep, default):
    """Class chosen for each window of one file (the runtime's rule; see models/README.md)."""
    groups = np.array(groups)

    def member(row, c):
        members = np.flatnonzero(groups == groups[c])
        best = int(members[np.argmax(row[members])])
        return default if groups[default] == groups[c] and row[best] < keep else best

    f = int(np.argmax(probs.mean(axis=0)))
    if groups[f] in first_window_groups:
        f = member(probs[0], f)
    chosen = []
    for row in probs:
        o = int(np.argmax(row))
        if groups[o] == groups[f] or row[groups == groups[o]].sum() < keep:
            chosen.append(f)
        else:
            chosen.append(member(row, o) if groups[o] in first_window_groups else o)
    return chosen


def predict(net, wins, batch=256):
    out = []
    for i in range(0, len(wins), batch):
        out.append(net.forward(wins[i:i + batch]))
    return np.concatenate(out)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--list", help="rebuild the corpus of this list instead of gathering one")
    ap.add_argument("--write-list", default=os.path.join(here, "..", "corpus.tsv"))
    ap.add_argument("--out", default=os.path.join(here, "..", "pca"))
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--per-label", type=int, default=400)
    ap.add_argument("--heldout", type=float, default=0.25)
    ap.add_argument("--epochs", type=int, default=12)
    ap.add_argument("--windows-per-file", type=int, default=3)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--lr", type=float, default=0.003)
    ap.add_argument("--l2", type=float, default=1e-5)
    ap.add_argument("--keep", type=float, default=0.8, help="confidence a window needs to keep another group's class")
    ap.add_argument("--no-augment", action="store_true", help="train on the listed files only, without edited copies")
    ap.add_argument("--more-json", type=int, default=300, help="extra JSON files, compacted, for training")
    ap.add_argument("--more-text", type=int, default=400,
                    help="extra man pages in non-Latin scripts for training (besides every other non-Latin text file)")
    ap.add_argument("--base64-share", type=float, default=0.1,
                    help="share of the PNG, ELF and gzip training files also written as base64 text")
    ap.add_argument("--weight", action="append",
                    help="LABEL=FACTOR: that label's files weigh FACTOR times as much in the loss"
                         " (default xml=1.5 and png=2)")
    ap.add_argument("--header-weight", type=float, default=6.0,
                    help="weight of a compressed or PNG file's header window against its other windows")
    ap.add_argument("--non-ascii-weight", type=float, default=3.0,
                    help="weight of a text window with at least a fifth of its bytes above 0x7f (non-Latin UTF-8)")
    ap.add_argument("--cache", help="file keeping the corpus bytes between runs (npz)")
    ap.add_argument("--init", help="start from this model file's network instead of random weights")
    ap.add_argument("--evaluate", help="skip training: report on (and rewrite) this model file's network")
    ap.add_argument("--threads", type=int, default=3)
    args = ap.parse_args()
    t0 = time.time()

    if args.list:
        entries = corpus.read_list(args.list)
    else:
        entries = corpus.gather(args.seed, args.per_label, args.heldout)
    if not args.no_augment and not any("|" in e[2] for e in entries):
        entries += (corpus.augment(entries, args.seed, base64_share=args.base64_share)
                    + corpus.more_json(entries, args.seed, args.more_json)
                    + corpus.more_text(entries, args.seed, args.more_text))
    if os.path.abspath(args.write_list) != os.path.abspath(args.list or ""):
        corpus.write_list(args.write_list, entries)
    args.weight = args.weight or ["xml=1.5", "png=2"]
    kept, gone, todo = [], set(), entries
    if args.cache and os.path.exists(args.cache):
        # Entries of the cache that the list still holds; the others (and those left out before, whose
        # size limit may have changed) are made now.
        z = np.load(args.cache, allow_pickle=False)
        wanted = set(entries)
        kept = [(tuple(e), w, int(n)) for e, w, n in zip(z["entries"].tolist(), z["windows"], z["sizes"])
                if tuple(e) in wanted]
        have = {e for e, _, _ in kept}
        todo = [e for e in entries if e not in have]
    if todo:
        more, more_gone = load(todo, args.threads)
        kept += more
        gone |= more_gone
        if args.cache:
            np.savez(args.cache, entries=np.array([e for e, _, _ in kept]), windows=np.stack([w for _, w, _ in kept]),
                     sizes=np.array([n for _, _, n in kept]), gone=json.dumps(sorted(gone)))
    order = {e: i for i, e in enumerate(entries)}
    kept.sort(key=lambda k: order[k[0]])
    dropped = dict(sorted(Counter(e[0] for e in gone).items()))
    labels = corpus.LABELS
    index = {l: i for i, l in enumerate(labels)}
    groups = [group_of(l) for l in labels]
    train = [(e, w, n) for e, w, n in kept if e[1] == "train"]
    held = [(e, w, n) for e, w, n in kept if e[1] == "heldout"]
    print(f"corpus: {len(train)} training and {len(held)} held-out files, dropped {dict(dropped)}"
          f" ({time.time() - t0:.0f} s)", flush=True)

    xs = np.concatenate([w for _, w, _ in train])
    ys = np.array([index[l] for e, _, n in train for l in window_labels(e[0], n)])
    first = np.array([e[0] in HEADER_LABELS for e, _, _ in train])
    # Every file label weighs the same in the loss (times its --weight), whatever its windows' labels:
    # the windows of compressed and encrypted files past their headers all say "enc".
    fy = np.repeat(np.array([index[e[0]] for e, _, _ in train]), WINDOWS)
    per_class = Counter(fy.tolist())
    factor = {index[k]: float(v) for k, v in (w.split("=") for w in args.weight)}
    ws = np.array([factor.get(y, 1.0) / per_class[y] for y in fy], dtype=np.float32) * len(fy) / len(labels)
    # A header window (the only one that tells a compressed format from encrypted data) weighs
    # --header-weight times as much as the file's other windows.
    ws[(ys == fy) & np.isin(fy, [index[l] for l in HEADER_LABELS if l != "enc"])] *= args.header_weight

    # Text in scripts other than Latin is rare in the corpus and, byte by byte, less regular than ASCII.
    text = np.isin(ys, [index[l] for l in corpus.TEXT_LABELS])
    ws[text & (np.count_nonzero(xs >= 0x80, axis=1) >= corpus.NON_ASCII * WINDOW)] *= args.non_ascii_weight

    rng = np.random.default_rng(args.seed)
    if args.evaluate:
        with open(args.evaluate) as fh:
            net = Net.from_model(json.load(fh))
        args.epochs = 0
        args.epochs_trained = doc_epochs = json.load(open(args.evaluate)).get("epochs", "?")
    elif args.init:
        with open(args.init) as fh:
            init = json.load(fh)
        net = Net.from_model(init)
        args.epochs_trained = f"{init.get('epochs', '?')} + {args.epochs} from {os.path.basename(args.init)}"
    else:
        net = Net(len(labels), rng)
        args.epochs_trained = args.epochs
    opt = Adam(net.p, args.lr)
    # Each epoch sees --windows-per-file of each file's windows, chosen at random.
    per_epoch = len(train) * args.windows_per_file
    steps = max(1, args.epochs * (per_epoch // args.batch))
    for epoch in range(args.epochs):
        # The header window of a HEADER_LABELS file is always among them: only it shows the format.
        r = rng.random((len(train), WINDOWS))
        r[first, 0] = -1
        pick = np.argsort(r, axis=1)[:, :args.windows_per_file]
        order = rng.permutation((pick + WINDOWS * np.arange(len(train))[:, None]).reshape(-1))
        loss = 0.0
        for b in range(per_epoch // args.batch):
            opt.lr = args.lr * 0.5 * (1 + np.cos(np.pi * opt.t / steps))
            idx = order[b * args.batch:(b + 1) * args.batch]
            probs = net.forward(xs[idx], keep=True)
            loss += float(-(ws[idx] * np.log(probs[np.arange(len(idx)), ys[idx]] + 1e-9)).sum() / ws[idx].sum())
            opt.step(net.p, net.backward(probs, ys[idx], ws[idx]), args.l2)
        print(f"epoch {epoch + 1}: loss {loss / (per_epoch // args.batch):.4f} ({time.time() - t0:.0f} s)", flush=True)

    # Held-out report, with the runtime's file decision.
    first_groups = [2]
    stats = defaultdict(lambda: [0, 0, 0, 0, Counter()])
    for e, w, n in held:
        probs = predict(net, w)
        y = index[e[0]]
        wy = np.array([index[l] for l in window_labels(e[0], n)])
        chosen = file_decision(probs, groups, first_groups, args.keep, index["enc"])
        counts = Counter(chosen)
        top = max(sorted(counts), key=lambda c: counts[c])
        s = stats[e[0]]
        s[0] += int((probs.argmax(1) == wy).sum())
        s[1] += WINDOWS
        s[2] += int(top == y)
        s[3] += 1
        s[4][labels[top]] += 1
    os.makedirs(args.out, exist_ok=True)
    train_count = Counter(e[0] for e, _, _ in train)
    lines = ["| label | training files | held-out files | windows right | files whose top label is right |"
             " top labels of the held-out files |", "|---|---|---|---|---|---|"]
    for l in labels:
        s = stats[l]
        if not s[3]:
            continue
        tops = ", ".join(f"{k} {v}" for k, v in sorted(s[4].items()))
        lines.append(f"| {l} | {train_count[l]} | {s[3]} | {100 * s[0] / s[1]:.1f} % | {100 * s[2] / s[3]:.1f} % | {tops} |")
    report = "\n".join(lines) + "\n"
    print(report)

    # Model file with its own test cases: a few held-out windows and the answers computed here.
    layer_list = net.layers()
    tests = []
    for e, w, _ in held[:: max(1, len(held) // 4)][:4]:
        x = w[0:1].astype(np.float32)
        tests.append({"input": L.b64(x[0]), "output": L.b64(L.run(layer_list, x)[0])})
    model = {
        "format": "quorv-nn-1",
        "input_shape": [WINDOW],
        "output_shape": [len(labels)],
        "layers": [L.to_json(l) for l in layer_list],
        "file_decision": {"groups": groups, "first_window_groups": first_groups, "keep_confidence": args.keep,
                          "first_window_default": index["enc"]},
        "tests": tests,
        "epochs": args.epochs_trained,
    }
    with open(os.path.join(args.out, "4096_1.json"), "w") as fh:
        json.dump(model, fh, separators=(",", ":"))
        fh.write("\n")
    with open(os.path.join(args.out, "labels.json"), "w") as fh:
        json.dump({"scenarios": {"1": labels}, "tags": labels}, fh, indent=2)
        fh.write("\n")
    with open(os.path.join(args.out, "report.md"), "w") as fh:
        fh.write(f"seed {args.seed}, epochs {args.epochs_trained}, windows per file and epoch {args.windows_per_file},"
                 f" label weights {args.weight}, header weight {args.header_weight},"
                 f" non-ASCII text weight {args.non_ascii_weight},"
                 f" held-out share {args.heldout},"
                 f" dropped {dict(dropped)}\n\n" + report)
    print(f"done in {time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()
