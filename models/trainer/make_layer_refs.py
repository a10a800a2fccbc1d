#!/usr/bin/python3
"""Writes quorv-ai/tests/data/layer_refs.json: small models of every layer kind with inputs and the
outputs this trainer's reference forward pass (layers.py) computes for them. The runtime's layer tests
check their answers against these.

    models/trainer/make_layer_refs.py [<output file>]
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers as L  # noqa: E402

rng = np.random.default_rng(7)


def w(*shape):
    return rng.normal(0, 0.7, shape).astype(np.float32)


def emb(vocab, dim):
    return {"type": "embedding", "input_dim": vocab, "output_dim": dim, "weights": w(vocab, dim)}


def conv(k, s, cin, f, act="linear"):
    return {"type": "conv1d", "filters": f, "kernel_size": k, "strides": s, "activation": act,
            "weights": w(k, cin, f), "bias": w(f)}


def dense(cin, units, act="linear"):
    return {"type": "dense", "units": units, "activation": act, "weights": w(cin, units), "bias": w(units)}


CASES = {
    # A conv1d right after an embedding (the runtime's table look-up form), strided.
    "embedding, conv1d stride 3 (relu), global max, dense softmax": (
        12, 7, [emb(7, 3), conv(4, 3, 3, 5, "relu"), {"type": "global_max_pooling1d"}, dense(5, 4, "softmax")]),
    # The plain conv1d form (an activation between the two), pooling with and without overlap.
    "embedding, tanh, conv1d, max pooling, average pooling, global average, dense sigmoid": (
        16, 5, [emb(5, 4), {"type": "activation", "activation": "tanh"}, conv(3, 1, 4, 6),
                {"type": "max_pooling1d", "pool_size": 2, "strides": 2},
                {"type": "average_pooling1d", "pool_size": 3, "strides": 1},
                {"type": "global_average_pooling1d"}, dense(6, 3, "sigmoid")]),
    "concatenate of global max, global average and a conv1d branch; dense relu, dense tanh": (
        10, 4, [emb(4, 2), conv(2, 2, 2, 3, "relu"),
                {"type": "concatenate", "branches": [
                    [{"type": "global_max_pooling1d"}], [{"type": "global_average_pooling1d"}],
                    [conv(2, 1, 3, 2), {"type": "global_max_pooling1d"}]]},
                dense(8, 5, "relu"), dense(5, 3, "tanh")]),
    "dense over the input row, activation layer softmax": (
        6, None, [dense(6, 4), {"type": "activation", "activation": "softmax"}]),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "quorv-ai", "tests", "data", "layer_refs.json")
    cases = []
    for name, (n, vocab, layer_list) in CASES.items():
        x = (rng.integers(0, vocab, (1, n)) if vocab else rng.normal(0, 2, (1, n))).astype(np.float32)
        y = L.run(layer_list, x)
        cases.append({"name": name,
                      "model": {"format": "quorv-nn-1", "input_shape": [n], "output_shape": [y.shape[1]],
                                "layers": [L.to_json(l) for l in layer_list]},
                      "input": x[0].tolist(), "output": [float(v) for v in y[0]]})
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as fh:
        json.dump(cases, fh, indent=1)
        fh.write("\n")


if __name__ == "__main__":
    main()
