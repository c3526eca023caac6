// The hardware profiles, shared by the server and profiles views.
import { api } from '../api';
import { errorText } from '../errors';
import type { Profile } from '../records';

class ProfilesStore {
  list = $state<Profile[]>([]);
  error = $state('');
  private first: Promise<void> | null = null;

  load(): Promise<void> {
    this.first ??= this.reload();
    return this.first;
  }

  async reload(): Promise<void> {
    try {
      this.list = await api.listProfiles();
      this.error = '';
    } catch (err) {
      this.error = errorText(err);
    }
  }
}

export const profiles = new ProfilesStore();
