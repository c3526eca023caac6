export const DEFAULT_ENGINE_PORT = 18080;

/**
 * The engine port that a server_url names: the digits after its last colon, with at most
 * one "/" behind them. Anything else leaves the default.
 */
export function enginePortOf(serverURL: string): number {
  const m = /:(\d+)\/?$/.exec(serverURL);
  return m ? Number(m[1]) : DEFAULT_ENGINE_PORT;
}
