#!/usr/bin/python3
"""Writes the small models of the ONNX layer's tests into the folder given as argument.

arith.onnx: inputs "ints" (int64, [n]) and "floats" (float, [n]); outputs "sum" (float, the ints
converted to float plus the floats) and "doubled" (int64, the ints times two).
"""
import os
import sys

import onnx
from onnx import TensorProto, helper


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    two = helper.make_tensor("two", TensorProto.INT64, [], [2])
    nodes = [
        helper.make_node("Cast", ["ints"], ["ints_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["ints_f", "floats"], ["sum"]),
        helper.make_node("Mul", ["ints", "two"], ["doubled"]),
    ]
    graph = helper.make_graph(
        nodes, "arith",
        [helper.make_tensor_value_info("ints", TensorProto.INT64, ["n"]),
         helper.make_tensor_value_info("floats", TensorProto.FLOAT, ["n"])],
        [helper.make_tensor_value_info("sum", TensorProto.FLOAT, ["n"]),
         helper.make_tensor_value_info("doubled", TensorProto.INT64, ["n"])],
        initializer=[two])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out, "arith.onnx"))


if __name__ == "__main__":
    main()
