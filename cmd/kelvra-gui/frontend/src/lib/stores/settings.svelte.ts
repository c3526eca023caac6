import { call } from '../bridge';
import { asPaths, asSettings, type Paths, type Settings } from '../records';

export async function loadSettings(): Promise<Settings> {
  return asSettings(await call('GetSettings'));
}

export async function loadPaths(): Promise<Paths> {
  return asPaths(await call('GetPaths'));
}

/**
 * Saves a change on top of the settings as they are now on disk, so that keys another
 * view changed in the meantime (keep-alive, active model…) survive.
 */
export async function saveSettingsPatch(patch: Partial<Settings>): Promise<Settings> {
  const merged = { ...(await loadSettings()), ...patch };
  await call('SaveSettings', merged);
  return merged;
}
