// The reference-photo view's model choice.
interface Choosable {
  id: string;
  downloaded: boolean;
}

/** The downloaded PhotoMaker models, in catalogue order. */
export function photoMakerModels<T extends Choosable>(models: readonly T[]): T[] {
  return models.filter((m) => m.id.startsWith('photomaker-') && m.downloaded);
}

/** Keeps the chosen model while it is downloaded, else takes the first downloaded one. */
export function pickModel(models: readonly Choosable[], chosen: string): string {
  if (models.length === 0 || models.some((m) => m.id === chosen)) return chosen;
  return models[0].id;
}

/**
 * A line of the run's output as a reader sees it in a terminal: colour and cursor codes gone,
 * and of a line the engine redrew with carriage returns (its progress bar) only the last state.
 */
export function cleanLogLine(raw: string): string {
  const plain = raw
    // eslint-disable-next-line no-control-regex
    .replace(/\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[@-_]/g, '')
    .replace(/\r+$/, '');
  const last = plain.slice(plain.lastIndexOf('\r') + 1);
  // eslint-disable-next-line no-control-regex
  return last.replace(/[\x00-\x08\x0b-\x1f\x7f]/g, '');
}
