// Whether WebGL here runs on a software rasteriser (no GPU): a context then costs about 100 MB of
// ordinary memory and draws no faster than the DOM renderer. The native window says so itself,
// since WebKit hides the renderer's name; a browser names it.
let probed: boolean | null = null;

export function softwareGl(): boolean {
  if ((window as { __kelvaneSoftwareGl?: boolean }).__kelvaneSoftwareGl === true) return true;
  probed ??= probe();
  return probed;
}

function probe(): boolean {
  try {
    const gl = document.createElement('canvas').getContext('webgl2');
    if (!gl) return false;
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return /swiftshader|llvmpipe|softpipe|software/i.test(name);
  } catch {
    return false;
  }
}
