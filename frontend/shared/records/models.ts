// The model library's rows and the page the core answers them in.
export interface AiModel {
  id: string;
  name: string;
  model_path: string;
  model_path_relative: string | null;
  latest_checkpoint?: number | null;
  created_at?: string;
  updated_at?: string;
  deleted_at?: string | null;
}

export interface PaginatedResponse<T> {
  data: T[];
  total: number;
  page: number;
  page_size: number;
  total_pages: number;
  has_next: boolean;
  has_previous: boolean;
}
