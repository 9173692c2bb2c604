#!/usr/bin/python3
"""Writes small stand-ins for the search model into the folder given as argument.

Each takes "input_ids" and "attention_mask" (int64, [batch, sequence]) like the real export; the
first output of e5.onnx is "last_hidden_state" (float, [batch, sequence, 384]) with, for each
position t and dimension j,

    (sin(id[t] * 0.001 * (j + 1) + 0.1 * j) + token_type[t]) * (1 + mask[t])

so a test can compute the vector that a given list of ids must pool to. Variants:
  e5.onnx          with a "token_type_ids" input as well
  e5_no_types.onnx without it
  e5_flat.onnx     output summed over the sequence: [batch, 384]
  e5_empty.onnx    output [batch, sequence, 0]
  e5_ints.onnx     output the ids themselves, as int64
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HIDDEN = 384


def graph(name, with_types, tail):
    freq = numpy_helper.from_array((0.001 * np.arange(1, HIDDEN + 1)).astype(np.float32), "freq")
    phase = numpy_helper.from_array((0.1 * np.arange(HIDDEN)).astype(np.float32), "phase")
    one = numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")
    axes = numpy_helper.from_array(np.array([2], dtype=np.int64), "axes")
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["ids_f", "axes"], ["ids_3"]),
        helper.make_node("Mul", ["ids_3", "freq"], ["angle0"]),
        helper.make_node("Add", ["angle0", "phase"], ["angle"]),
        helper.make_node("Sin", ["angle"], ["wave"]),
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "axes"], ["mask_3"]),
        helper.make_node("Add", ["mask_3", "one"], ["weight"]),
    ]
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])]
    base = "wave"
    if with_types:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "sequence"]))
        nodes += [helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["types_f", "axes"], ["types_3"]),
                  helper.make_node("Add", ["wave", "types_3"], ["typed"])]
        base = "typed"
    nodes.append(helper.make_node("Mul", [base, "weight"], ["hidden"]))
    initializers = [freq, phase, one, axes]
    more_nodes, output = tail(initializers)
    nodes += more_nodes
    return helper.make_graph(nodes, name, inputs, [output], initializer=initializers)


def full(_):
    return ([helper.make_node("Identity", ["hidden"], ["last_hidden_state"])],
            helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN]))


def flat(initializers):
    initializers.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "seq_axis"))
    return ([helper.make_node("ReduceSum", ["hidden", "seq_axis"], ["last_hidden_state"], keepdims=0)],
            helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", HIDDEN]))


def empty(initializers):
    initializers += [numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
                     numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis")]
    return ([helper.make_node("Slice", ["hidden", "zero", "zero", "last_axis"], ["last_hidden_state"])],
            helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", 0]))


def ints(_):
    return ([helper.make_node("Identity", ["input_ids"], ["last_hidden_state"])],
            helper.make_tensor_value_info("last_hidden_state", TensorProto.INT64, ["batch", "sequence"]))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, with_types, tail in [("e5", True, full), ("e5_no_types", False, full), ("e5_flat", True, flat),
                                   ("e5_empty", True, empty), ("e5_ints", True, ints)]:
        model = helper.make_model(graph(name, with_types, tail), opset_imports=[helper.make_opsetid("", 13)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, os.path.join(out, name + ".onnx"))


if __name__ == "__main__":
    main()
