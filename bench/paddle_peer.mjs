// The PaddleOCR peer of bench/text_recognition.py: reads each picture named on the
// command line with @gutenye/ocr-node (the same PP-OCRv4 models on onnxruntime-node)
// and prints one JSON line per picture: {"path", "lines": [{"text", "box"}], "seconds"}.
// The models load once, before the first picture, as a resident reader would.
import Ocr from '@gutenye/ocr-node'

const ocr = await Ocr.create()
for (const path of process.argv.slice(2)) {
  const start = performance.now()
  const result = await ocr.detect(path)
  const seconds = (performance.now() - start) / 1000
  const lines = result.map((line) => {
    const xs = line.box.map((p) => p[0])
    const ys = line.box.map((p) => p[1])
    return { text: line.text, box: [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)] }
  })
  console.log(JSON.stringify({ path, lines, seconds }))
}
