// The hardware profiles, shared by the server and profiles views.
import { api } from '../api';
import { failure, type Failure } from '../errors';
import type { Profile } from '../records';

class ProfilesStore {
  list = $state<Profile[]>([]);
  error = $state<Failure | null>(null);
  private first: Promise<void> | null = null;

  load(): Promise<void> {
    this.first ??= this.reload();
    return this.first;
  }

  async reload(): Promise<void> {
    try {
      this.list = await api.listProfiles();
      this.error = null;
    } catch (err) {
      this.error = failure(err);
    }
  }
}

export const profiles = new ProfilesStore();
