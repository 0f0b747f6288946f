// The records the program's HTTP API hands out, as the dashboard reads them.

export type AssetType = "image" | "video" | "pdf" | "website" | "vector";

export const ASSET_TYPES: readonly AssetType[] = ["image", "video", "pdf", "website", "vector"];

export interface Asset {
  id: string;
  sourceUrl: string;
  sourceDomain: string;
  pageTitle: string;
  pageUrl: string;
  type: AssetType;
  mimeType: string;
  fileName: string;
  originalName: string;
  fileSize: number;
  width: number | null;
  height: number | null;
  savedAt: string;
  tags: string[];
  description: string | null;
  colorPalette: string[] | null;
  category: string | null;
  aiEnriched: boolean;
}

export interface Catalog {
  version: number;
  assets: Asset[];
}

export interface ProcessingStatus {
  processing: boolean;
  queueSize: number;
}

/** The editable part of an asset; absent members are left unchanged by the server. */
export interface AssetUpdate {
  tags?: string[];
  description?: string;
  category?: string;
}

export interface SearchHit {
  id: string;
  score: number;
}

export interface SearchAnswer {
  available: boolean;
  error?: string;
  results?: SearchHit[];
}

export interface SearchStatus {
  available: boolean;
  indexed: number;
  /** Present (true) while the program is still reading its stored vectors after starting. */
  loading?: boolean;
  model: string;
  total: number;
}

export type SaveAnswer = { id: string; success: true } | { error: string };

/** One asset near another by their stored vectors ("more like this"); best first. */
export interface SimilarHit {
  asset: Asset;
  id: string;
  score: number;
}

export interface SimilarAnswer {
  results: SimilarHit[];
}

/**
 * Assets that are copies of one another: "exact" ones hold the same bytes, "near" ones look
 * alike (the largest difference between two of their pictures' hashes, in bits, is `distance`).
 */
export interface DuplicateGroup {
  ids: string[];
  kind: "exact" | "near";
  distance?: number;
}

export interface DuplicatesAnswer {
  groups: DuplicateGroup[];
  /** Assets the program has checked so far, of `total`. */
  indexed: number;
  total: number;
}

/** Another asset that is a copy of the one asked about, exact copies first, then nearest. */
export interface AssetCopy {
  asset: Asset;
  id: string;
  kind: "exact" | "near";
  distance: number;
}

export interface AssetCopiesAnswer {
  results: AssetCopy[];
}

/** A file sitting in the library's inbox: waiting to be taken in, or refused as it stands. */
export interface InboxFile {
  name: string;
  size: number;
  state: "waiting" | "refused";
  reason: string;
}

export interface InboxAnswer {
  files: InboxFile[];
}
