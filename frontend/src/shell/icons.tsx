// Line glyphs of the title bar and the navigation panel, drawn in the current text colour.
import type { ReactNode, SVGProps } from "react";

type GlyphProps = SVGProps<SVGSVGElement> & { size?: number; weight?: number };

function Glyph({ size = 24, weight = 2.5, children, ...rest }: GlyphProps & { children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={weight}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {children}
    </svg>
  );
}

export const CrossGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M6 6l12 12M18 6L6 18" />
  </Glyph>
);

export const ListGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M4 6h16M4 12h16M4 18h16" />
  </Glyph>
);

export const HouseGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M3 11l9-7 9 7" />
    <path d="M5 10v10h14V10" />
    <path d="M10 20v-6h4v6" />
  </Glyph>
);

export const ShieldCheckGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M12 3l8 3v6c0 4.5-3.4 8-8 9-4.6-1-8-4.5-8-9V6z" />
    <path d="M8.5 12l2.5 2.5 4.5-5" />
  </Glyph>
);

export const ClipboardGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M9 4H6v17h12V4h-3" />
    <path d="M9 3h6v3H9z" />
    <path d="M9 11h6M9 15h6" />
  </Glyph>
);

export const GearGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1" />
    <circle cx="12" cy="12" r="7" />
  </Glyph>
);

export const InfoGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 11v6M12 7.5v.5" />
  </Glyph>
);

// The Logs page's buttons.
export const RefreshGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M20 12a8 8 0 1 1-2.34-5.66" />
    <path d="M20 4v5h-5" />
  </Glyph>
);

export const TrashGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M4 7h16M9 7V4h6v3" />
    <path d="M6 7l1 13h10l1-13" />
    <path d="M10 11v5M14 11v5" />
  </Glyph>
);

export const UpDownGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M8 20V4M4 8l4-4 4 4" />
    <path d="M16 4v16M12 16l4 4 4-4" />
  </Glyph>
);

// The About page's contact rows.
export const GlobeGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <circle cx="12" cy="12" r="9" />
    <path d="M3 12h18" />
    <path d="M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z" />
  </Glyph>
);

/** A chat bubble holding a handset: the messaging app's mark. */
export const ChatGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <path d="M4.5 19.5l1.2-3.6A8.5 8.5 0 1 1 8.3 18.4z" />
    <path d="M9.2 8.6c.3 2.7 2.5 5 5.2 5.5l1-1.2-1.7-.9-.8.7c-.9-.4-1.7-1.2-2.1-2.1l.7-.8-.9-1.7z" />
  </Glyph>
);

export const EnvelopeGlyph = (p: GlyphProps) => (
  <Glyph {...p}>
    <rect x="3" y="5" width="18" height="14" rx="2" />
    <path d="M3.5 6.5L12 13l8.5-6.5" />
  </Glyph>
);
