import { Route, Routes } from "react-router";
import { Home } from "./home/Home";
import { DarkPage } from "./pages/DarkPage";

export function App() {
  return (
    <Routes>
      <Route path="/" element={<Home />} />
      <Route path="/check-dns" element={<DarkPage key="check-dns" testId="page-check-dns" />} />
      <Route path="/logs" element={<DarkPage key="logs" testId="page-logs" />} />
      <Route path="/settings" element={<DarkPage key="settings" testId="page-settings" />} />
      <Route path="/about" element={<DarkPage key="about" testId="page-about" />} />
      {/* Any other path: only the body's background. */}
      <Route path="*" element={null} />
    </Routes>
  );
}
