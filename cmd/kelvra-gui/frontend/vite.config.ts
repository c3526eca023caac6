/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import tailwindcss from '@tailwindcss/vite';
import { fileURLToPath } from 'node:url';

// The page paints its frame before the script runs, with its style sheet inside: the script is fetched at once (module
// preload, not render-blocking) but started only after the first frame was drawn (or after
// 100 ms where no frame comes, as in a hidden window). Without this a cached script runs
// before anything is shown.
function paintFirst(): Plugin {
  return {
    name: 'kelvra-paint-first',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        // The style sheet comes with the page: nothing but the page itself is waited for.
        html = html.replace(/<link rel="stylesheet" crossorigin href="\/([^"]+)">/, (link, file: string) => {
          const sheet = ctx.bundle?.[file];
          if (!sheet || sheet.type !== 'asset') return link;
          delete ctx.bundle![file];
          return `<style>${String(sheet.source)}</style>`;
        });
        const tag = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/;
        const src = tag.exec(html)?.[1];
        if (!src) return html;
        const loader =
          `<link rel="modulepreload" crossorigin href="${src}">\n    <script>` +
          `(()=>{let s;const go=()=>{if(s)return;s=document.createElement('script');s.type='module';` +
          `s.crossOrigin='';s.src='${src}';document.head.append(s)};` +
          `requestAnimationFrame(()=>setTimeout(go));setTimeout(go,100)})()</script>\n  `;
        return html.replace(tag, '').replace('</body>', `  ${loader}</body>`);
      },
    },
  };
}

// The back end's list of error codes, for the test that every code has its texts: in the
// checkout (KELVRA_SOURCE_DIR when the tests run in a copy of this folder).
const checkout = process.env.KELVRA_SOURCE_DIR ?? fileURLToPath(new URL('../../..', import.meta.url));
const errcodes = `${checkout}/internal/platform/error/errcodes.h`;

// outDir stays overridable: the CMake build passes --outDir and --emptyOutDir.
export default defineConfig({
  plugins: [tailwindcss(), svelte(), paintFirst()],
  // The tests read that one file beside this folder.
  server: { fs: { allow: ['.', `${checkout}/internal/platform`] } },
  build: {
    target: 'es2020',
    // The page is embedded into the binary: one script, one style sheet, no preload helper.
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
    alias: [{ find: /^\$errcodes(?=\?)/, replacement: errcodes }],
  },
});
