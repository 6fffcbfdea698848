// What a terminal writes in its widget of its own, dimmed apart from the remote program's output:
// that the remote process ended, and that input was not sent.

/** The dim line written when the remote process ends. */
export function exitLine(code: number | null): string {
  const what = code === null ? "[process exited]" : `[process exited with code ${code}]`;
  return `\r\n\x1b[2m${what}\x1b[0m\r\n`;
}

/** The dim line written when input was refused: it and what was typed or pasted after it were not sent. */
export function refusedInputLine(reason: string): string {
  return `\r\n\x1b[2m[The rest of the input was not sent: ${reason}.]\x1b[0m\r\n`;
}
