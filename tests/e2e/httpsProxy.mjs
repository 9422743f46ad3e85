// A Tailscale-Serve-like proxy on loopback for the browser tests: TLS in front of the remote server, which it tells
// where the browser really connected through X-Forwarded-Proto and X-Forwarded-Host, upgrades included.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { request } from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

function selfSignedCertificate() {
  const dir = mkdtempSync(join(tmpdir(), "tessellar-proxy-"));
  try {
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
      "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem")], { stdio: "ignore" });
    return { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// `target` is the remote server's http base URL; resolves to { url, close }.
export async function startHttpsProxy(target) {
  const upstream = new URL(target);
  const server = createServer(selfSignedCertificate());
  const forwardedHeaders = (incoming) => ({ ...incoming, "x-forwarded-proto": "https", "x-forwarded-host": incoming.host });
  server.on("request", (req, res) => {
    // A fresh connection per request: the server may end an idle one just as it is reused.
    const out = request({ host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers: forwardedHeaders(req.headers), agent: false }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on("error", () => res.destroy());
    req.pipe(out);
  });
  server.on("upgrade", (req, socket, head) => {
    const out = connect(Number(upstream.port), upstream.hostname, () => {
      const headers = forwardedHeaders(req.headers);
      const lines = [`${req.method} ${req.url} HTTP/1.1`, ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`), "", ""];
      out.write(lines.join("\r\n"));
      if (head.length) out.write(head);
      out.pipe(socket);
      socket.pipe(out);
    });
    const end = () => (out.destroy(), socket.destroy());
    out.on("error", end);
    socket.on("error", end);
  });
  // Upgraded sockets leave the server's books: they are ended here, or closing would wait for them.
  const open = new Set();
  server.on("secureConnection", (socket) => {
    open.add(socket);
    socket.on("close", () => open.delete(socket));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((done) => {
        server.close(done);
        for (const socket of open) socket.destroy();
      }),
  };
}
