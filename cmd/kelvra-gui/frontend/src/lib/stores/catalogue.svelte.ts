// The model catalogue, shared by every view: loaded once at start, again on models:changed.
import { api, EVENTS, listen } from '../api';
import { failure, type Failure } from '../errors';
import type { ModelRow } from '../modelList';

class CatalogueStore {
  models = $state<ModelRow[]>([]);
  /** The catalogue's LoRA entries (kind "lora"): downloadable, but no model to run. */
  loras = $state<ModelRow[]>([]);
  loaded = $state(false);
  error = $state<Failure | null>(null);

  private inFlight: Promise<void> | null = null;
  private again = false;

  /** The first load; later callers share it instead of asking again. */
  load(): Promise<void> {
    if (this.loaded) return Promise.resolve();
    return this.inFlight ?? this.reload();
  }

  /** Asks again; a request while one runs makes exactly one more afterwards. */
  reload(): Promise<void> {
    if (this.inFlight) {
      this.again = true;
      return this.inFlight;
    }
    this.inFlight = (async () => {
      do {
        this.again = false;
        try {
          const all = await api.listModels();
          this.models = all.filter((m) => m.kind !== 'lora');
          this.loras = all.filter((m) => m.kind === 'lora');
          this.error = null;
        } catch (err) {
          this.error = failure(err);
        }
      } while (this.again);
      this.loaded = true;
      this.inFlight = null;
    })();
    return this.inFlight;
  }

  find(id: string): ModelRow | undefined {
    return this.models.find((m) => m.id === id);
  }

  start(): () => void {
    void this.load();
    return listen(EVENTS.modelsChanged, () => void this.reload());
  }
}

export const catalogue = new CatalogueStore();
