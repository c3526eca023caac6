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
