"""Reference forward pass of the model format (models/README.md) in numpy.

A sample is a 2-D array (length x channels); the model input is one row of input_dim values.
"""
import base64

import numpy as np


def b64(a):
    return base64.b64encode(np.ascontiguousarray(a, dtype="<f4").tobytes()).decode()


def activate(x, name):
    if name == "linear":
        return x
    if name == "relu":
        return np.maximum(x, 0)
    if name == "sigmoid":
        return 1 / (1 + np.exp(-x))
    if name == "tanh":
        return np.tanh(x)
    if name == "softmax":
        e = np.exp(x - x.max(axis=-1, keepdims=True))
        return e / e.sum(axis=-1, keepdims=True)
    raise ValueError(name)


def pool(x, size, stride, op):
    n = (x.shape[0] - size) // stride + 1
    return np.stack([op(x[i * stride:i * stride + size], axis=0) for i in range(n)])


def apply(layer, x):
    """One layer (as a dict with numpy weights) on one sample x."""
    t = layer["type"]
    if t == "embedding":
        return layer["weights"][x[0].astype(np.int64)]
    if t == "conv1d":
        w, k, s = layer["weights"], layer["kernel_size"], layer["strides"]  # w: k x in x filters
        n = (x.shape[0] - k) // s + 1
        cols = np.stack([x[i * s:i * s + k].reshape(-1) for i in range(n)])
        return activate(cols @ w.reshape(-1, w.shape[2]) + layer["bias"], layer.get("activation", "linear"))
    if t == "dense":
        return activate(x @ layer["weights"] + layer["bias"], layer.get("activation", "linear"))
    if t == "activation":
        return activate(x, layer["activation"])
    if t == "max_pooling1d":
        return pool(x, layer["pool_size"], layer["strides"], np.max)
    if t == "average_pooling1d":
        return pool(x, layer["pool_size"], layer["strides"], np.mean)
    if t == "global_max_pooling1d":
        return x.max(axis=0, keepdims=True)
    if t == "global_average_pooling1d":
        return x.mean(axis=0, keepdims=True)
    if t == "concatenate":
        return np.concatenate([run(branch, x) for branch in layer["branches"]], axis=1)
    raise ValueError(t)


def run(layers, x):
    for layer in layers:
        x = apply(layer, x)
    return x


def to_json(layer):
    """The layer in the model file's form."""
    out = {k: v for k, v in layer.items() if k not in ("weights", "bias", "branches")}
    if "weights" in layer:
        out["weights"] = b64(layer["weights"])
    if "bias" in layer:
        out["bias"] = b64(layer["bias"])
    if "branches" in layer:
        out["branches"] = [[to_json(l) for l in br] for br in layer["branches"]]
    return out
