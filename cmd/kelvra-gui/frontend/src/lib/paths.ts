// What the settings' locations say about the installation.
import type { Paths } from './records';

/** Models or images inside the installation folder (a copy run from its own folder). */
export function dataInsideInstall(p: Paths): boolean {
  const root = p.install.replace(/\/+$/, '');
  if (root === '') return false;
  return [p.models, p.output].some((d) => d === root || d.startsWith(`${root}/`));
}
