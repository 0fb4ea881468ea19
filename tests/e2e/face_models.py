"""Face models for the restoration tests: [1, 3, 512, 512] in and out (python3-onnx)."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

import onnx_models


def _face(path, nodes, inits, out_side=512):
    return onnx_models._save(path, nodes, inits, out_side=out_side, in_side=512)


def identity(path):
    return _face(path, [helper.make_node("Identity", ["input"], ["output"])], [])


def free_identity(path):
    """Gives back its input, declared with free batch, height and width."""
    shape = ["batch", 3, "height", "width"]
    return onnx_models._save(path, [helper.make_node("Identity", ["input"], ["output"])], [],
                             in_shape=shape, out_shape=shape)


def constant(path, value):
    """Answers `value` (−1 … 1) everywhere, whatever the face."""
    conv = helper.make_node("Conv", ["input", "s", "o"], ["output"], group=3, kernel_shape=[1, 1])
    return _face(path, [conv], [numpy_helper.from_array(np.zeros((3, 1, 1, 1), np.float32), "s"),
                                numpy_helper.from_array(np.full(3, value, np.float32), "o")])


def not_a_number(path):
    """sqrt(v − 2): every value is not a number."""
    conv = helper.make_node("Conv", ["input", "s", "o"], ["shifted"], group=3, kernel_shape=[1, 1])
    root = helper.make_node("Sqrt", ["shifted"], ["output"])
    return _face(path, [conv, root], [numpy_helper.from_array(np.ones((3, 1, 1, 1), np.float32), "s"),
                                      numpy_helper.from_array(np.full(3, -2.0, np.float32), "o")])


def half_size(path):
    """[1, 3, 256, 256] out: the wrong shape."""
    pool = helper.make_node("AveragePool", ["input"], ["output"], kernel_shape=[2, 2], strides=[2, 2])
    return _face(path, [pool], [], out_side=256)
