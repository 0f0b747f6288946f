// The words for the state of the connection to the program, shared by the popup and the options.

import { NotRunningError, type TavrinClient } from "./client";

export type Connection = { state: "ok"; count: number; text: string } | { state: "down"; text: string };

export function assetsText(count: number): string {
  return `${count.toLocaleString("en-US")} ${count === 1 ? "asset" : "assets"}`;
}

/** Asks the program for the size of the library. */
export async function checkConnection(tavrin: TavrinClient): Promise<Connection> {
  try {
    const count = await tavrin.assetCount();
    return { state: "ok", count, text: `Connected to Tavrin — ${assetsText(count)}` };
  } catch (e) {
    if (e instanceof NotRunningError) return { state: "down", text: "Tavrin is not running" };
    return { state: "down", text: `Tavrin did not answer as expected: ${(e as Error).message}` };
  }
}
