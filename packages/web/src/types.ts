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
  model: string;
  total: number;
}

export type SaveAnswer = { id: string; success: true } | { error: string };
