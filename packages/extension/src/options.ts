// The options page: the port the program listens on.

import { checkConnection } from "./connection";
import { validPort } from "./client";
import { client, getPort, setPort } from "./storage";

const input = document.getElementById("port") as HTMLInputElement;
const result = document.getElementById("result") as HTMLElement;
const resultText = document.getElementById("result-text") as HTMLElement;

function show(state: string, text: string): void {
  result.dataset.state = state;
  resultText.textContent = text;
}

async function check(): Promise<void> {
  const port = await getPort();
  const connection = await checkConnection(await client());
  show(connection.state, connection.state === "ok" ? connection.text : `${connection.text} on port ${port}`);
}

document.getElementById("form")!.addEventListener("submit", async (e) => {
  e.preventDefault();
  const port = Number(input.value);
  if (!validPort(port)) {
    show("down", "The port is a whole number from 1 to 65535.");
    return;
  }
  await setPort(port);
  show("none", "Saved.");
  await check();
});

void getPort().then((port) => {
  input.value = String(port);
  return check();
});
