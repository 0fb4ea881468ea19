// The image-stack addon. Option records travel as JSON text; every function is called
// on the host's main thread. Failures throw an Error whose message is a fixed text.

/** An event queued between two polls. */
export type StackEvent =
  | { kind: 'drop'; files: string[]; x: number; y: number; temporaryId?: string }
  | { kind: 'notice'; message: string }
  | { kind: 'ended'; token: string; accepted: boolean; finder: boolean }
  | { kind: 'written'; token: string; path: string }
  | { kind: 'write-error'; token: string; path: '' };

/** What "prepare" resolves with, after JSON.parse. */
export interface PreparedImage {
  /** Pixel size of the PNG written to the output path (orientation applied). */
  width: number;
  height: number;
  /** "data:image/png;base64,…": a PNG that fits into 360 × 260. */
  thumbnail: string;
}

/**
 * JSON text of `{ enabled: boolean, available: number }`; `available` is clamped to
 * 0..50. Returns "ok"; throws "拖放配置无效" for anything but one JSON object text.
 */
export function configure(optionsJson: string): 'ok';

/** JSON text of the events queued since the last call (a `StackEvent[]`). */
export function poll(): string;

/** What "drag" takes as its second argument, as JSON text. */
export interface DragOptions {
  /** The host's token of the image, echoed in "ended", "written" and "write-error". */
  token: string;
  /** Path of the image file offered to the drop target. */
  file: string;
  /** Plain Base64 of the thumbnail (no "data:image/png;base64," head). */
  thumbnail: string;
}

/**
 * Drags a stack image out of the host's window while the primary button is held in
 * it. `handle` is the window's native handle: an 8-byte Buffer with the X window id,
 * little-endian. Returns "ok"; the outcome arrives as "ended", then "written" or
 * "write-error" events. Throws, in this order of checks: "拖放窗口无效",
 * "拖放图片无效", "请长按图片并拖出牌堆", "拖放窗口已关闭", "原图片已失效",
 * "拖放缩略图无效", "无法开始拖放，请重试".
 */
export function drag(handle: Uint8Array, optionsJson: string): 'ok';

/**
 * Checks an image file and writes it as PNG to `outputPath` (absolute paths both).
 * Throws "图片路径无效" at once for bad arguments; the promise resolves with the JSON
 * text of a `PreparedImage`, or rejects with an Error carrying a fixed message.
 */
export function prepare(inputPath: string, outputPath: string): Promise<string>;

/** Deletes the temporary folder of a drop ("temporaryId"); always "ok". */
export function releaseDrop(temporaryId: string): 'ok';

/** Switches drops off and deletes every temporary drop folder; always "ok". */
export function close(): 'ok';

/** Every function above, as `import stack from 'vantrix-stack'` gives them. */
declare const stack: {
  configure: typeof configure;
  poll: typeof poll;
  drag: typeof drag;
  prepare: typeof prepare;
  releaseDrop: typeof releaseDrop;
  close: typeof close;
};
export default stack;
