"""Small ONNX models the image-tool tests generate for themselves (Debian's python3-onnx)."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _save(path, nodes, inits, out_type=TensorProto.FLOAT, out_side=512, in_side=256, in_shape=None,
          out_shape=None):
    graph = helper.make_graph(
        nodes, "g",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_shape or [1, 3, in_side, in_side])],
        [helper.make_tensor_value_info("output", out_type, out_shape or [1, 3, out_side, out_side])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def _upsample(source, target):
    return (helper.make_node("Resize", [source, "roi", "scales"], [target], mode="nearest"),
            [numpy_helper.from_array(np.array([], np.float32), "roi"),
             numpy_helper.from_array(np.array([1, 1, 2, 2], np.float32), "scales")])


def nearest(path):
    """Exact ×2: every input value becomes a 2 × 2 block."""
    node, inits = _upsample("input", "output")
    return _save(path, [node], inits)


def free_nearest(path):
    """Exact ×2 of any size: batch, height and width are free (named or left out), as
    most published models declare them."""
    node, inits = _upsample("input", "output")
    return _save(path, [node], inits, in_shape=["batch", 3, "height", "width"],
                 out_shape=["batch", 3, None, None])


def four_channels(path):
    """×2 nearest of four planes: an input that cannot take RGB tiles."""
    node, inits = _upsample("input", "output")
    return _save(path, [node], inits, in_shape=[1, 4, "height", "width"], out_shape=[1, 4, None, None])


def smooth(path):
    """×2 with bilinear interpolation (a transposed convolution): a plain enlarger that
    looks right in a demo."""
    taps = np.array([0.25, 0.75, 0.75, 0.25], np.float32)
    kernel = np.tile(np.outer(taps, taps), (3, 1, 1, 1)).astype(np.float32)
    node = helper.make_node("ConvTranspose", ["input", "k"], ["output"], group=3, kernel_shape=[4, 4],
                            strides=[2, 2], pads=[1, 1, 1, 1])
    return _save(path, [node], [numpy_helper.from_array(kernel, "k")])


def blur_nearest(path):
    """3 × 3 box blur of each channel, then ×2 nearest: the result depends on neighbours."""
    kernel = np.full((3, 1, 3, 3), 1.0 / 9.0, np.float32)
    conv = helper.make_node("Conv", ["input", "k"], ["b"], group=3, kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    node, inits = _upsample("b", "output")
    return _save(path, [conv, node], inits + [numpy_helper.from_array(kernel, "k")])


def affine(path, scale, offset):
    """×2 nearest, then scale · v + offset (values leave 0 … 1)."""
    node, inits = _upsample("input", "u")
    # A per-channel 1 × 1 convolution: the importer takes it where it refuses
    # broadcast arithmetic with constants.
    conv = helper.make_node("Conv", ["u", "s", "o"], ["output"], group=3, kernel_shape=[1, 1])
    return _save(path, [node, conv], inits + [
        numpy_helper.from_array(np.full((3, 1, 1, 1), scale, np.float32), "s"),
        numpy_helper.from_array(np.full(3, offset, np.float32), "o")])


def with_nan(path):
    """×2 nearest, then sqrt(v − 0.5): a channel value below 0.5 becomes not-a-number."""
    node, inits = _upsample("input", "u")
    conv = helper.make_node("Conv", ["u", "s", "o"], ["shifted"], group=3, kernel_shape=[1, 1])
    root = helper.make_node("Sqrt", ["shifted"], ["output"])
    return _save(path, [node, conv, root], inits + [
        numpy_helper.from_array(np.ones((3, 1, 1, 1), np.float32), "s"),
        numpy_helper.from_array(np.full(3, -0.5, np.float32), "o")])


def wrong_shape(path):
    """Gives back its input: [1, 3, 256, 256] instead of [1, 3, 512, 512]."""
    return _save(path, [helper.make_node("Identity", ["input"], ["output"])], [], out_side=256)


def half_output(path):
    """×2 nearest whose output is declared Float16."""
    node, inits = _upsample("input", "u")
    cast = helper.make_node("Cast", ["u"], ["output"], to=TensorProto.FLOAT16)
    return _save(path, [node, cast], inits, out_type=TensorProto.FLOAT16)


def conv_x2(path, features=32, blocks=4, seed=7):
    """A convolutional ×2 model of realistic shape (feature convolutions, pixel
    shuffle), with random weights: for speed measurements, not for looks."""
    rng = np.random.default_rng(seed)
    nodes, inits = [], []

    def conv(name, source, cin, cout, relu=True):
        w = (rng.standard_normal((cout, cin, 3, 3)) * np.sqrt(2.0 / (cin * 9)) * 0.5).astype(np.float32)
        b = np.zeros(cout, np.float32)
        inits.extend([numpy_helper.from_array(w, name + "_w"), numpy_helper.from_array(b, name + "_b")])
        out = name + ("_c" if relu else "")
        nodes.append(helper.make_node("Conv", [source, name + "_w", name + "_b"], [out],
                                      kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
        if relu:
            nodes.append(helper.make_node("Relu", [out], [name]))
            return name
        return out

    x = conv("head", "input", 3, features)
    for i in range(blocks):
        x = conv(f"body{i}", x, features, features)
    x = conv("tail", x, features, 3 * 4, relu=False)
    nodes.append(helper.make_node("DepthToSpace", [x], ["shuffled"], blocksize=2, mode="CRD"))
    nodes.append(helper.make_node("Sigmoid", ["shuffled"], ["output"]))
    return _save(path, nodes, inits)


if __name__ == "__main__":
    # python3 onnx_models.py KIND PATH: writes one model (for the platform tests).
    import sys
    globals()[sys.argv[1]](sys.argv[2])
