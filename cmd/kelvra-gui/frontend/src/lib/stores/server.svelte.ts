import { call } from '../bridge';
import { asServerStatus, type ServerStatus } from '../records';

/** The server status as the frame sees it; a failed refresh keeps the last state. */
class ServerStore {
  ready = $state(false);
  modelId = $state('');
  status = $state<ServerStatus | null>(null);

  async refresh(): Promise<ServerStatus | null> {
    try {
      const st = asServerStatus(await call('ServerStatus'));
      this.status = st;
      this.ready = st.ready;
      this.modelId = st.modelId;
      return st;
    } catch {
      return null;
    }
  }
}

export const server = new ServerStore();
