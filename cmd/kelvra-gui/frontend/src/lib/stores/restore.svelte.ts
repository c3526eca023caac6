// Taking an image's settings into the generation form: a file dropped onto the generation
// view, or "Use settings" on a history image. The note of what was taken (and what not)
// shows in the generation view until it is closed or the next image comes.
import { api } from '../api';
import { carriesFiles, MAX_DROPPED_BYTES, planRestore, type ImageSettings, type Note, type RestorePlan } from '../restore';
import { catalogue } from './catalogue.svelte';
import { generation as g } from './generation.svelte';
import { loras } from './loras.svelte';
import { source } from './source.svelte';

export interface RestoreNote {
  found: boolean;
  /** The file the settings came from. */
  name: string;
  notApplied: Note[];
}

function fileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error('unreadable file'));
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.readAsDataURL(file);
  });
}

class RestoreStore {
  note = $state<RestoreNote | null>(null);
  /** A drag with files is over the page. */
  dragging = $state(false);
  reading = $state(false);
  /** The dropped file the note is about: it can still become the image-to-image source. */
  dropped = $state.raw<File | null>(null);

  /** Fills the form by the plan; what the plan leaves out stays as it is. */
  private apply(plan: RestorePlan): void {
    if (plan.size) {
      g.setCustomSize(false);
      g.setSize(plan.size.base, plan.size.aspect);
    }
    if (plan.customSize) {
      // Switched on first: the first switch starts from the size chosen so far.
      g.setCustomSize(true);
      g.setCustomSize(true, String(plan.customSize.width), String(plan.customSize.height));
    }
    if (plan.draft) g.draft = plan.draft;
    if (plan.prompt !== undefined) g.prompt = plan.prompt;
    if (plan.mode) g.mode = plan.mode;
    if (plan.negative !== undefined) g.negative = plan.negative;
    if (plan.seed !== undefined) g.seed = plan.seed;
    if (plan.steps !== undefined) g.steps = plan.steps;
    if (plan.guidance !== undefined) g.guidance = plan.guidance;
    if (plan.sampler !== undefined) g.sampler = plan.sampler;
    if (plan.strength !== undefined) source.setStrength(plan.strength);
  }

  /** Applies what the back end found; with nothing found, nothing changes. */
  take(found: ImageSettings, name: string): void {
    if (!found.found) {
      this.note = { found: false, name, notApplied: [] };
      return;
    }
    const plan = planRestore(found, {
      runningModelId: g.runningModelId,
      layoutAvailable: g.layoutAvailable,
      negativeUsed: g.negativeUsed,
      defaultArgs: g.defaultArgs,
      sizeMultiple: g.sizeMultiple,
    });
    this.apply(plan);
    this.note = { found: true, name, notApplied: plan.notApplied };
    if (found.settings.loras.length === 0) return;
    // LoRAs whose file is in the LoRA folder are picked; the others stay listed as not applied.
    const pick = () => {
      const missing = loras.restore(found.settings.loras);
      const notApplied = plan.notApplied.filter(
        (n) => n.key !== 'restore.lora' || missing.some((m) => m.name === n.args[0]),
      );
      if (this.note?.name === name) this.note = { found: true, name, notApplied };
    };
    if (loras.loaded) pick();
    else void loras.load().then(pick);
  }

  /** A history entry's record is what the back end read from the image (or its Markdown). */
  takeRecord(record: ImageSettings['settings'], name: string): void {
    this.take({ found: true, settings: record, catalogueModel: catalogue.find(record.model) ? record.model : '' }, name);
  }

  async takeFile(file: File): Promise<void> {
    this.dropped = file;
    if (file.size > MAX_DROPPED_BYTES) {
      this.note = { found: false, name: file.name, notApplied: [] };
      return;
    }
    this.reading = true;
    try {
      this.take(await api.settingsFromImage(await fileBase64(file)), file.name);
    } catch {
      this.note = { found: false, name: file.name, notApplied: [] };
    } finally {
      this.reading = false;
    }
  }

  /** Drag events of the page: true when the event is a file drag this store takes. */
  dragOver(types: readonly string[] | DOMStringList | undefined): boolean {
    if (!carriesFiles(types)) return false;
    this.dragging = true;
    return true;
  }

  dragEnd(): void {
    this.dragging = false;
  }

  dismiss(): void {
    this.note = null;
    this.dropped = null;
  }
}

export const restore = new RestoreStore();
