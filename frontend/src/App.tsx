import { Route, Routes } from "react-router";
import { Home } from "./home/Home";
import { About } from "./pages/About";
import { CheckDns } from "./pages/CheckDns";
import { Logs } from "./pages/Logs";
import { Settings } from "./pages/Settings";

export function App() {
  return (
    <Routes>
      <Route path="/" element={<Home />} />
      <Route path="/check-dns" element={<CheckDns />} />
      <Route path="/logs" element={<Logs />} />
      <Route path="/settings" element={<Settings />} />
      <Route path="/about" element={<About />} />
      {/* Any other path: only the body's background. */}
      <Route path="*" element={null} />
    </Routes>
  );
}
