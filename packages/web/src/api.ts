// Client of the program's loopback HTTP API. It fetches the bearer token from the open
// registration route, sends it on every guarded call, and tells "server unreachable" apart from
// "server answered with an error" so the page can say which one happened.

import type {
  Asset,
  AssetCopiesAnswer,
  AssetUpdate,
  Catalog,
  DuplicatesAnswer,
  InboxAnswer,
  ProcessingStatus,
  SaveAnswer,
  SearchAnswer,
  SearchStatus,
  SimilarAnswer,
} from "./types";

/** The server could not be reached at all (not running, wrong port, connection refused). */
export class UnreachableError extends Error {
  constructor(cause: unknown) {
    super("The Tavrin server cannot be reached", { cause });
    this.name = "UnreachableError";
  }
}

/** The server answered with a status other than 2xx. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly body: string,
  ) {
    super(`Server answered ${status}${body ? `: ${body}` : ""}`);
    this.name = "HttpError";
  }
}

/** What to tell the user about a failed call. */
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** The program's own words for a failed call when it gave them ({"error": …}); else errorText. */
export function errorMessage(err: unknown): string {
  if (err instanceof HttpError) {
    try {
      const body = JSON.parse(err.body) as { error?: unknown };
      if (typeof body.error === "string" && body.error !== "") return body.error;
    } catch {
      // not JSON: fall through
    }
  }
  return errorText(err);
}

type Fetch = typeof fetch;

export class Api {
  #token: string | null = null;

  readonly #base: string;
  readonly #fetchFn: Fetch;

  constructor(base = "", fetchFn: Fetch = (input, init) => fetch(input, init)) {
    this.#base = base;
    this.#fetchFn = fetchFn;
  }

  /** Asks for the token. Called on load; called again when a guarded call is refused. */
  async register(): Promise<void> {
    const res = await this.#send("/api/register", { method: "GET" });
    if (!res.ok) throw new HttpError(res.status, "");
    const body = (await res.json()) as { token?: unknown };
    if (typeof body.token !== "string") throw new HttpError(res.status, "no token in answer");
    this.#token = body.token;
  }

  /** Takes a token obtained elsewhere (the page asks for it before this script runs). */
  adopt(token: string): void {
    this.#token = token;
  }

  get connected(): boolean {
    return this.#token !== null;
  }

  catalog(): Promise<Catalog> {
    return this.#json<Catalog>("GET", "/api/catalog");
  }

  /**
   * The catalog unless it is still the one tagged `etag`: null then (the program answered 304).
   * The answer's own tag comes with it.
   */
  async catalogIfChanged(etag: string | null): Promise<{ catalog: Catalog; etag: string | null } | null> {
    const res = await this.#authed("GET", "/api/catalog", undefined, false, etag ? { "If-None-Match": etag } : {});
    if (res.status === 304) return null;
    return { catalog: (await res.json()) as Catalog, etag: res.headers.get("etag") };
  }

  /** Opens the change feed, resuming after `lastId` when given. */
  events(lastId: string | null, signal: AbortSignal): Promise<Response> {
    const headers: Record<string, string> = { Accept: "text/event-stream" };
    if (lastId !== null) headers["Last-Event-ID"] = lastId;
    return this.#authed("GET", "/api/events", undefined, false, headers, signal);
  }

  status(): Promise<ProcessingStatus> {
    return this.#json<ProcessingStatus>("GET", "/api/status");
  }

  updateAsset(id: string, update: AssetUpdate): Promise<Asset> {
    return this.#json<Asset>("PATCH", assetPath(id), update);
  }

  /**
   * Has the program describe the asset again now (its description, AI tags and category, then its
   * vector); answers the asset as described. Takes as long as the model server does.
   */
  describeAgain(id: string): Promise<Asset> {
    return this.#json<Asset>("POST", `${assetPath(id)}/enrich`);
  }

  /** The assets nearest to this one by their stored vectors, best first (409: it has none yet). */
  similar(id: string, limit = 40): Promise<SimilarAnswer> {
    return this.#json<SimilarAnswer>("GET", `${assetPath(id)}/similar?limit=${limit}`);
  }

  /** Every group of exact and of near copies in the library, and how much of it was checked. */
  duplicates(): Promise<DuplicatesAnswer> {
    return this.#json<DuplicatesAnswer>("GET", "/api/duplicates");
  }

  /** The copies of one asset, exact ones first, then the nearest. */
  copiesOf(id: string): Promise<AssetCopiesAnswer> {
    return this.#json<AssetCopiesAnswer>("GET", `${assetPath(id)}/duplicates`);
  }

  /** The files left in the inbox, each waiting or refused, with the reason. */
  inbox(): Promise<InboxAnswer> {
    return this.#json<InboxAnswer>("GET", "/api/inbox");
  }

  /** `keepalive`: the request outlives the page (a deletion asked for just before leaving). */
  async deleteAsset(id: string, keepalive = false): Promise<void> {
    await this.#authed("DELETE", assetPath(id), undefined, keepalive);
  }

  search(query: string): Promise<SearchAnswer> {
    return this.#json<SearchAnswer>("POST", "/api/search", { query });
  }

  searchStatus(): Promise<SearchStatus> {
    return this.#json<SearchStatus>("GET", "/api/search/status");
  }

  /** Uploads one file; the program files it through its inbox a moment later. */
  async save(file: File): Promise<SaveAnswer> {
    const form = new FormData();
    form.append("file", file, file.name);
    form.append("metadata", JSON.stringify({ originalName: file.name }));
    const res = await this.#authed("POST", "/api/save", form);
    return (await res.json()) as SaveAnswer;
  }

  fileUrl(id: string): string {
    return `${this.#base}${assetPath(id)}/file`;
  }

  thumbnailUrl(id: string): string {
    return `${this.#base}${assetPath(id)}/thumbnail`;
  }

  async #json<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await this.#authed(method, path, body === undefined ? undefined : JSON.stringify(body));
    return (await res.json()) as T;
  }

  /**
   * A guarded call. A 401 means the token changed (the program was restarted with a new one):
   * register again and retry once.
   */
  async #authed(
    method: string,
    path: string,
    body?: BodyInit,
    keepalive = false,
    extra: Record<string, string> = {},
    signal?: AbortSignal,
  ): Promise<Response> {
    if (this.#token === null) await this.register();
    const init = () => {
      const i = this.#init(method, body);
      return { ...i, headers: { ...(i.headers as Record<string, string>), ...extra }, keepalive, signal };
    };
    let res = await this.#send(path, init());
    if (res.status === 401) {
      await this.register();
      res = await this.#send(path, init());
      if (res.status === 401) throw new HttpError(401, await res.text().catch(() => ""));
    }
    return res;
  }

  #init(method: string, body?: BodyInit): RequestInit {
    const headers: Record<string, string> = { Authorization: `Bearer ${this.#token}` };
    if (typeof body === "string") headers["Content-Type"] = "application/json";
    return { method, headers, body };
  }

  async #send(path: string, init: RequestInit): Promise<Response> {
    let res: Response;
    try {
      res = await this.#fetchFn(this.#base + path, { ...init, cache: "no-store" });
    } catch (err) {
      throw new UnreachableError(err);
    }
    // 401 is left to the caller, which may register again; 304 answers a conditional request.
    if (!res.ok && res.status !== 401 && res.status !== 304) throw new HttpError(res.status, await res.text().catch(() => ""));
    return res;
  }
}

function assetPath(id: string): string {
  return `/api/assets/${encodeURIComponent(id)}`;
}
