/** How the profile editor shows a list of options in one text field. */
export function joinList(list: readonly string[]): string {
  return list.join(', ');
}

/** The field's text back to a list: split at commas, trimmed, empty parts dropped. */
export function splitList(text: string): string[] {
  return text
    .split(',')
    .map((part) => part.trim())
    .filter((part) => part !== '');
}
