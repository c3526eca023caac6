// The LoRA files of the LoRA folder and the ones picked for the next image, each with its weight.
import { api } from '../api';
import { failure, type Failure } from '../errors';
import { DEFAULT_WEIGHT, MAX_LORAS, parseWeight, type LoraFile, type LoraPick } from '../loras';

class LoraStore {
  files = $state<LoraFile[]>([]);
  /** The picks in the order they were made; their weight fields' texts beside them. */
  picks = $state<{ name: string; text: string }[]>([]);
  loaded = $state(false);
  error = $state<Failure | null>(null);

  async load(): Promise<void> {
    try {
      this.files = await api.listLoras();
      this.error = null;
      // A picked file that is gone is dropped.
      this.picks = this.picks.filter((p) => this.files.some((f) => f.name === p.name));
    } catch (err) {
      this.error = failure(err);
    } finally {
      this.loaded = true;
    }
  }

  get full(): boolean {
    return this.picks.length >= MAX_LORAS;
  }
  picked(name: string): boolean {
    return this.picks.some((p) => p.name === name);
  }
  /** Adds a LoRA at the default weight; false when five are picked already. */
  pick(name: string): boolean {
    if (this.picked(name)) return true;
    if (this.full) return false;
    this.picks.push({ name, text: String(DEFAULT_WEIGHT) });
    return true;
  }
  unpick(name: string): void {
    this.picks = this.picks.filter((p) => p.name !== name);
  }
  setWeight(name: string, text: string): void {
    const p = this.picks.find((x) => x.name === name);
    if (p) p.text = text;
  }
  /** Names of picks whose weight field holds no weight in range. */
  get invalid(): string[] {
    return this.picks.filter((p) => parseWeight(p.text) === null).map((p) => p.name);
  }
  /** What the request carries. */
  get chosen(): LoraPick[] {
    return this.picks.flatMap((p) => {
      const w = parseWeight(p.text);
      return w === null ? [] : [{ name: p.name, weight: w }];
    });
  }
  /** Restores picks from an image's record (those whose file is here); returns the rest. */
  restore(list: readonly LoraPick[]): LoraPick[] {
    const missing: LoraPick[] = [];
    this.picks = [];
    for (const l of list) {
      if (this.files.some((f) => f.name === l.name) && this.picks.length < MAX_LORAS) {
        this.picks.push({ name: l.name, text: String(l.weight) });
      } else {
        missing.push(l);
      }
    }
    return missing;
  }
}

export const loras = new LoraStore();
