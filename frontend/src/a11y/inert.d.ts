// React 18 does not know the `inert` attribute yet; it passes it through as
// text, and "" (present) is what makes an element and what it holds inert.
import "react";

declare module "react" {
  interface HTMLAttributes<T> {
    inert?: "" | undefined;
  }
}
