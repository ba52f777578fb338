/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAVRIN_CHECK_HOST?: string;
  readonly VITE_TAVRIN_WEB_HOST?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
