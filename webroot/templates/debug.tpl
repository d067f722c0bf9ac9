<div class="grid">
  <section class="card">
    <h2>Software</h2>
    <table class="kv">
      <tr><th>Application version</th><td>{{version_app}}</td></tr>
      <tr><th>Date and time on the device</th><td>{{date}}</td></tr>
    </table>
  </section>

  <section class="card">
    <h2>Log level</h2>
    <p class="notice" id="loglevel-message" hidden></p>
    <form id="loglevel" class="row">
      <select name="loglevel" aria-label="Log level">
        <option value="ll1">Info</option>
        <option value="ll2">Errors only</option>
        <option value="ll3">Debug</option>
        <option value="ikbdlogs">Debug and keyboard traffic</option>
      </select>
      <button type="submit" class="primary">Set</button>
    </form>
    <p class="muted small">Debug logging also records what the web pages ask for; set it back when you are done.</p>
  </section>
</div>

<section class="card">
  <h2>Downloads</h2>
  <ul class="links">
    <li><a href="/app/debug/getlog">qv_log.txt</a> <span class="muted">the application's log</span></li>
    <li><a href="/app/debug/getconfig">qv_config.txt</a> <span class="muted">every configuration screen with its current values</span></li>
    <li><a href="/app/debug/get_qvconf_prg">qv_conf.tos</a> <span class="muted">the configuration tool for the ST</span></li>
    <li><a href="/app/debug/get_qvconf_msa">qv_conf.st</a> <span class="muted">a floppy image with the configuration tool</span></li>
    <li><a href="/app/debug/get_qvconf_tar">qv_conf.zip</a> <span class="muted">the configuration tool, zipped</span></li>
    <li><a href="/app/debug/get_qvdd">qv_dd.prg</a> <span class="muted">the translated-drive driver for the ST</span></li>
  </ul>
</section>

<section class="card report">
  <h2>Device report</h2>
  {{statusreport}}
</section>

<section class="card headers">
  <h2>Request headers your browser sent</h2>
  {{browser_headers}}
</section>
<script type="module" src="/js/debug.js"></script>
