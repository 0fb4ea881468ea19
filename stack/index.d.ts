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
