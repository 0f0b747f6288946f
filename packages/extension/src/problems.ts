// Everything that can stop a save, each with the words the user sees in its notification.

import { TAKEN_TEXT } from "./file_types";

/** A save that cannot go on; `title` and `message` are shown as they are. */
export class Problem extends Error {
  constructor(
    readonly title: string,
    message: string,
  ) {
    super(message);
  }
}

const MIB = 1024 * 1024;

/** "52.4 MB" for sizes above the limit (binary megabytes, as the limit itself is counted). */
export function megabytes(bytes: number): string {
  const mb = bytes / MIB;
  return `${mb >= 100 ? Math.round(mb) : (Math.floor(mb * 10) / 10).toFixed(1)} MB`;
}

export const notRunning = (port: number) =>
  new Problem("Tavrin is not running", `Start Tavrin, then save again. Nothing answered on port ${port}.`);

export const tooLarge = (name: string, size?: number) =>
  new Problem(
    "Too large for Tavrin",
    size === undefined
      ? `${name} is larger than the 50 MB Tavrin takes in one save.`
      : `${name} is ${megabytes(size)}; Tavrin takes at most 50 MB in one save.`,
  );

export const notTaken = (name: string, label: string) =>
  new Problem("Tavrin does not take this file", `${name} is ${label}. Tavrin takes ${TAKEN_TEXT}.`);

export const unknownType = (name: string) =>
  new Problem("Tavrin does not take this file", `The type of ${name} could not be told. Tavrin takes ${TAKEN_TEXT}.`);

export const linkIsPage = (address: string) =>
  new Problem("Tavrin does not take this file", `The link leads to a web page, not a file: ${address}`);

const REASONS: Record<number, string> = {
  400: "Bad Request",
  401: "Unauthorized",
  403: "Forbidden",
  404: "Not Found",
  405: "Method Not Allowed",
  406: "Not Acceptable",
  408: "Request Timeout",
  410: "Gone",
  429: "Too Many Requests",
  451: "Unavailable For Legal Reasons",
  500: "Internal Server Error",
  502: "Bad Gateway",
  503: "Service Unavailable",
  504: "Gateway Timeout",
};

/** The site answered the file's address with an error status. */
export const siteRefused = (host: string, status: number, statusText: string) =>
  new Problem("The site refused the file", `${host} answered ${status} ${statusText || REASONS[status] || "error"}.`.replace(/ \./, "."));

/** The file's address could not be reached at all. */
export const fetchFailed = (host: string, reason: string) =>
  new Problem("Could not fetch the file", `${host || "The address"} could not be reached: ${reason}`);

export const streamed = (how: string) =>
  new Problem("This video cannot be saved", `It is streamed in pieces (${how}), not played from one file.`);

export const noVideoSource = () => new Problem("This video cannot be saved", "The video has no file address to save from.");

export const tavrinRefused = (message: string) => new Problem("Tavrin did not save the file", message);

export const captureFailed = (reason: string) => new Problem("Could not take a picture of this page", reason);
