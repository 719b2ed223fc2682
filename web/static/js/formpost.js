/* Behaviour of the settings pages: collapsible sections, the Return button,
   and checking the form with jQuery Validation before it is posted (the
   browser's own checks remain when the plugin cannot be loaded). */
(function ($, window) {
  "use strict";

  var LIB = "../lib/jquery-validation/1.13.1/";

  function themeQuery() {
    var theme = $("input[type=hidden][name=theme]").val();
    return theme ? "?theme=" + encodeURIComponent(theme) : "";
  }

  function loadScript(url) {
    return $.ajax({ url: url, dataType: "script", cache: true });
  }

  function setUpValidation($form) {
    loadScript(LIB + "jquery.validate.min.js")
      .then(function () { return loadScript(LIB + "additional-methods.min.js"); })
      .done(function () {
        var validator = $form.validate({
          errorElement: "label",
          errorClass: "error",
          highlight: function (element) { $(element).addClass("error"); },
          unhighlight: function (element) { $(element).removeClass("error"); }
        });
        // A field flagged as wrong is checked again as it changes, so its
        // message is gone before the user reaches the Save button.
        $form.on("input change", "input.error, select.error", function () {
          validator.element(this);
        });
        $form.on("reset", function () {
          window.setTimeout(function () { validator.resetForm(); }, 0);
        });
        $form.attr("data-validation", "ready");
      })
      .fail(function () {
        $form.attr("data-validation", "native");
      });
  }

  $(function () {
    var $form = $("form#form");
    var onResultPage = $form.attr("action") === "";

    $("[data-role=collapsible] > h4").on("click", function () {
      $(this).parent().toggleClass("collapsed");
    });

    $("button[type=button][name=return]").on("click", function () {
      window.location.href = onResultPage ? "index.cgi" + themeQuery() : "/module.cgi";
    });

    if (!onResultPage) {
      setUpValidation($form);
    }
  });
})(jQuery, window);
