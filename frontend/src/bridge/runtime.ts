// Shape of the page-side runtime that the desktop layer injects as window.loomview.

export type Unsubscribe = () => void;

export interface LoomviewEvents {
  on(name: string, callback: (data: unknown) => void): Unsubscribe;
  off(name: string): void;
  emit(name: string, data?: unknown): void;
}

export interface LoomviewRuntime {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  events: LoomviewEvents;
  openURL(url: string): void;
}

declare global {
  interface Window {
    loomview?: LoomviewRuntime;
  }
}
