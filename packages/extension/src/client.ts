// Talking to the Tavrin program on this machine: registration, saving an item, counting the
// library. Only the loopback address is ever built here, from a port number alone.

/** The program's limit on a request body; the whole multipart body must stay within it. */
export const BODY_LIMIT = 52_428_800;

export const DEFAULT_PORT = 3210;

/** The program does not answer on its port (not running, or another port is set). */
export class NotRunningError extends Error {
  constructor(readonly port: number) {
    super(`Nothing answers on 127.0.0.1:${port}`);
  }
}

/** The program answered, but not with what was asked. */
export class RefusedError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

/** Where the token is kept between calls. */
export interface TokenStore {
  get(): Promise<string | undefined>;
  set(token: string | undefined): Promise<void>;
}

export function validPort(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 65535;
}

/** The metadata members the library keeps for a saved item. */
export interface ItemMetadata {
  sourceUrl: string;
  sourceDomain: string;
  pageUrl: string;
  pageTitle: string;
  type: string;
  mimeType: string;
  originalName: string;
  fileSize: number;
  metaDescription?: string;
}

const enc = new TextEncoder();

/** A multipart body built here, so that its exact size is known before it is sent. */
export interface MultipartBody {
  contentType: string;
  body: Blob;
  size: number;
}

function quoteName(name: string): string {
  // Browsers escape these three the same way in form-data part headers.
  return name.replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");
}

/** The envelope of a save request around `fileSize` bytes of file. */
export function saveBody(file: Blob | Uint8Array, fileName: string, mime: string, metadata: ItemMetadata, boundary = randomBoundary()): MultipartBody {
  const head = enc.encode(
    `--${boundary}\r\n` +
      `Content-Disposition: form-data; name="metadata"\r\n` +
      `Content-Type: application/json; charset=utf-8\r\n\r\n` +
      `${JSON.stringify(metadata)}\r\n` +
      `--${boundary}\r\n` +
      `Content-Disposition: form-data; name="file"; filename="${quoteName(fileName)}"\r\n` +
      `Content-Type: ${mime}\r\n\r\n`,
  );
  const tail = enc.encode(`\r\n--${boundary}--\r\n`);
  const body = new Blob([head, file as BlobPart, tail]);
  return { contentType: `multipart/form-data; boundary=${boundary}`, body, size: body.size };
}

function randomBoundary(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return "----TavrinBoundary" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** What a save answered: the inbox name the program gave the item. */
export interface Saved {
  id: string;
}

export class TavrinClient {
  readonly base: string;

  constructor(
    readonly port: number,
    private readonly tokens: TokenStore,
    private readonly fetchFn: typeof fetch = (...a) => fetch(...a),
  ) {
    if (!validPort(port)) throw new Error(`not a port: ${port}`);
    this.base = `http://127.0.0.1:${port}`;
  }

  private async call(path: string, init: RequestInit = {}): Promise<Response> {
    try {
      return await this.fetchFn(this.base + path, { ...init, credentials: "omit", cache: "no-store", redirect: "error" });
    } catch (e) {
      if ((e as Error)?.name === "AbortError") throw e;
      throw new NotRunningError(this.port);
    }
  }

  /** Asks the program for its token and keeps it. */
  async register(): Promise<string> {
    const res = await this.call("/api/register");
    const body = res.ok ? await res.json().catch(() => null) : null;
    if (typeof body?.token !== "string" || !body.token) throw new RefusedError(`Registration failed (${res.status})`, res.status);
    await this.tokens.set(body.token);
    return body.token;
  }

  async token(): Promise<string> {
    return (await this.tokens.get()) ?? (await this.register());
  }

  /** Whether the program answers at all (no token needed). */
  async health(): Promise<void> {
    const res = await this.call("/api/health");
    if (!res.ok) throw new RefusedError(`Tavrin answered ${res.status}`, res.status);
  }

  /**
   * A call with the token. A 401 means the kept token is stale (the program was given another):
   * register once more and repeat the call once.
   */
  private async authorized(path: string, init: RequestInit = {}): Promise<Response> {
    const send = async (token: string) => this.call(path, { ...init, headers: { ...(init.headers as Record<string, string>), Authorization: `Bearer ${token}` } });
    const res = await send(await this.token());
    if (res.status !== 401) return res;
    await this.tokens.set(undefined);
    return send(await this.register());
  }

  /** Uploads one item. Resolves with the program's inbox id; rejects with what went wrong. */
  async save(body: MultipartBody): Promise<Saved> {
    if (body.size > BODY_LIMIT) throw new RefusedError("The file is too large for Tavrin", 413);
    const res = await this.authorized("/api/save", { method: "POST", headers: { "Content-Type": body.contentType }, body: body.body });
    const answer = await res.json().catch(() => null);
    if (res.ok && answer?.success === true && typeof answer.id === "string") return { id: answer.id };
    if (typeof answer?.error === "string") throw new RefusedError(answer.error, res.status);
    throw new RefusedError(`Tavrin answered ${res.status}${res.statusText ? " " + res.statusText : ""}`, res.status);
  }

  /** The number of assets in the library. */
  async assetCount(): Promise<number> {
    const res = await this.authorized("/api/catalog");
    const catalog = res.ok ? await res.json().catch(() => null) : null;
    if (!Array.isArray(catalog?.assets)) throw new RefusedError(`Tavrin answered ${res.status}`, res.status);
    return catalog.assets.length;
  }
}
