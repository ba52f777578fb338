// A stand-in of the service's URL-check API on loopback (an ephemeral port of
// 127.0.0.1). It records each request and answers as the test says; an answer
// may be held back until the test releases it.
import { createServer } from "node:http";

export async function startCheckServer() {
  const requests = [];
  let answer = { status: 200, body: { status: "supported" } };
  let gate = null;

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", async () => {
      requests.push({ method: req.method, path: req.url, contentType: req.headers["content-type"], body });
      const { status, body: payload } = answer;
      if (gate) await gate.promise;
      if (status === "drop") {
        req.socket.destroy();
        return;
      }
      res.writeHead(status, { "content-type": "application/json", "access-control-allow-origin": "*" });
      res.end(typeof payload === "string" ? payload : JSON.stringify(payload));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    /** The answer from now on: an HTTP status with a body (an object goes as JSON), or "drop". */
    answer(status, body = "") {
      answer = { status, body };
    },
    /** Holds every answer back until the returned function is called. */
    hold() {
      let release;
      const promise = new Promise((resolve) => (release = resolve));
      gate = { promise };
      return () => {
        gate = null;
        release();
      };
    },
    reset() {
      requests.length = 0;
      answer = { status: 200, body: { status: "supported" } };
      gate = null;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
