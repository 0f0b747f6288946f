declare module "*.css";

/** Started by index.html before the script loads: the token and the catalog, or null. */
interface EarlyStart {
  token: string;
  catalog: Promise<import("./types").Catalog | null>;
  /** The catalog answer's entity tag, for asking later whether it changed. */
  etag?: Promise<string | null>;
}

interface Window {
  tavrinEarly?: Promise<EarlyStart | null>;
}
