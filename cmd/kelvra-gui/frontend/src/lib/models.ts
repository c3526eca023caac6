/** PhotoMaker is offered once any model of that family is fully downloaded. */
export function hasPhotoMaker(models: readonly { id: string; downloaded: boolean }[]): boolean {
  return models.some((m) => m.id.startsWith('photomaker-') && m.downloaded);
}
