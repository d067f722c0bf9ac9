<section class="card report">
{{statusreport}}
</section>
<p class="muted small">The same report as data: <a href="/api/v1/config/status">/api/v1/config/status</a>. The device at a glance: <a href="/">Device</a>.</p>
